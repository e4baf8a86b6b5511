#pragma once

#include "bench/ChildProcess.h"

#include <string>

namespace Norvex::Bench {

// norvex-collector serving on 127.0.0.1 at a port the system picks; https when given a
// certificate and key.
class CollectorProcess
{
public:
    ~CollectorProcess();

    bool Start(const std::string& program, const std::string& database, const std::string& logPath,
               const std::string& tlsCertificate = std::string(), const std::string& tlsKey = std::string());
    void Stop();
    int Port() const { return m_port; }

private:
    ChildProcess m_process;
    int m_port = -1;
};

} // namespace Norvex::Bench
