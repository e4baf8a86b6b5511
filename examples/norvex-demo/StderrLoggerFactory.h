#pragma once

#include "foundation/ILoggerFactory.h"

#include <mutex>
#include <string>
#include <vector>

namespace NorvexDemo {

// Hands the library loggers that write to stderr; `maxLevel` below 0 silences them.
class StderrLoggerFactory : public Norvex::App::ILoggerFactory
{
public:
    explicit StderrLoggerFactory(int maxLevel);

    std::shared_ptr<Norvex::App::ILogger> CreateLogger(const std::string& name, int level) override;

    // The last line, other than per-event ones, of the loggers made last: what the library
    // said about delivery most recently.
    std::string LastNote() const;

private:
    const int m_maxLevel;
    mutable std::mutex m_mutex;
    // Kept past the library's use: what they last said is asked for after Deinitialize.
    std::vector<std::shared_ptr<class StderrLogger>> m_loggers;
};

} // namespace NorvexDemo
