#pragma once

#include "foundation/ILogger.h"

#include <mutex>
#include <string>

namespace NorvexDemo {

// Writes the lines of one named logger to stderr, up to a level.
class StderrLogger : public Norvex::App::ILogger
{
public:
    StderrLogger(std::string name, int maxLevel);

    void Log(int level, const std::string& message, const Norvex::App::LogLocation& where) override;
    bool IsEnabled(int level) const override;

private:
    const std::string m_name;
    const int m_maxLevel;
    std::mutex m_mutex;
};

} // namespace NorvexDemo
