#include "LaunchLog.h"

#include <fcntl.h>
#include <unistd.h>

namespace NorvexTorture {

LaunchLog::LaunchLog(const std::string& path)
    : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
{
}

LaunchLog::~LaunchLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void LaunchLog::Log(int, const std::string& message, const Norvex::App::LogLocation&)
{
    if (m_fd < 0)
        return;
    // One write per line: a line is either in the file or not, whatever kills the process.
    const std::string line = message + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    [[maybe_unused]] const ssize_t written = ::write(m_fd, line.data(), line.size());
}

bool LaunchLog::IsEnabled(int level) const
{
    return level <= 2;
}

} // namespace NorvexTorture
