#pragma once

#include "foundation/ILogger.h"

#include <mutex>
#include <string>

namespace NorvexDemo {

// Writes the lines of one named logger to stderr, up to a level. The last line that is not
// about a single event is kept, shown or not, so the demo can tell what became of delivery.
class StderrLogger : public Norvex::App::ILogger
{
public:
    // Lines up to this level are kept even when none are shown.
    static constexpr int KeptLevel = 2;

    StderrLogger(std::string name, int maxLevel);

    void Log(int level, const std::string& message, const Norvex::App::LogLocation& where) override;
    bool IsEnabled(int level) const override;

    std::string LastNote() const;

private:
    const std::string m_name;
    const int m_maxLevel;
    mutable std::mutex m_mutex;
    std::string m_lastNote;
};

} // namespace NorvexDemo
