#pragma once

#include "foundation/ILogger.h"

#include <mutex>
#include <string>

namespace NorvexTorture {

// The manager's logger in a torture host: every line it writes is appended to a file, so
// the run can count the sender programs this host started even after the host was killed.
class LaunchLog : public Norvex::App::ILogger
{
public:
    explicit LaunchLog(const std::string& path);
    ~LaunchLog() override;
    LaunchLog(const LaunchLog&) = delete;
    LaunchLog& operator=(const LaunchLog&) = delete;

    void Log(int level, const std::string& message, const Norvex::App::LogLocation& where) override;
    bool IsEnabled(int level) const override;

private:
    std::mutex m_mutex;
    int m_fd = -1;
};

} // namespace NorvexTorture
