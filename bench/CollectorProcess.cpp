/*
 * Runs the collector as a child process and learns from its output which port it got. Start
 * returns once that port is known, so Port is meaningful only after Start succeeded.
 */
#include "bench/CollectorProcess.h"

#include <csignal>
#include <cstdlib>

namespace Norvex::Bench {

CollectorProcess::~CollectorProcess()
{
    Stop();
}

bool CollectorProcess::Start(const std::string& program, const std::string& database,
                             const std::string& logPath, const std::string& tlsCertificate,
                             const std::string& tlsKey)
{
    std::vector<std::string> command{program, "serve", "--bind", "127.0.0.1", "--port", "0", "--db", database};
    if (!tlsCertificate.empty())
        command.insert(command.end(), {"--tls-cert", tlsCertificate, "--tls-key", tlsKey});
    if (!m_process.Start(command, logPath, true))
        return false;
    // The bound port is the first line it prints.
    std::string line;
    // ReadLine blocks until a line or the end of output; text that is no number becomes 0 and is
    // refused.
    if (!m_process.ReadLine(line) || (m_port = std::atoi(line.c_str())) <= 0) {
        Stop();
        return false;
    }
    return true;
}

void CollectorProcess::Stop()
{
    if (!m_process.IsRunning())
        return;
    // Asks for an orderly exit before ChildProcess's destructor could use SIGKILL.
    m_process.Signal(SIGTERM);
    m_process.Wait();
}

} // namespace Norvex::Bench
