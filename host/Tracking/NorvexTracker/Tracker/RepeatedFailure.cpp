/*
 * Counts the failures of a spell and rations their log lines.
 */
#include "Tracking/NorvexTracker/Tracker/RepeatedFailure_p.h"

#include <utility>

namespace Norvex::Tracking {

RepeatedFailure::RepeatedFailure(Clock::duration interval)
    : m_interval(interval)
{
}

bool RepeatedFailure::Fail(Clock::time_point now)
{
    const bool log = m_failed == 0 || now - m_lastLogged >= m_interval;
    ++m_failed;
    // Unlogged failures leave the time alone, or they would postpone the next line.
    if (log)
        m_lastLogged = now;
    return log;
}

long long RepeatedFailure::Recover()
{
    // Zero makes the next failure log at once, whatever the interval.
    return std::exchange(m_failed, 0);
}

} // namespace Norvex::Tracking
