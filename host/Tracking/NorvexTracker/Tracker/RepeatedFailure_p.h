#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <chrono>

namespace Norvex::Tracking {

// Keeps a failure that can repeat on every event (a full disk, a vanished folder) from
// flooding the log: it says when a failure is to be logged, at most once per interval, and
// how many events it cost until things worked again.
//
// Not thread-safe; the manager uses it under its guard.
class RepeatedFailure
{
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedFailure(Clock::duration interval);

    // Counts one failed event; true when this one is to be logged (the first of a spell, or
    // the first after an interval passed since the last logged one).
    bool Fail(Clock::time_point now = Clock::now());

    // Events failed since the spell began.
    long long Failed() const { return m_failed; }

    // Things work again: ends the spell and returns how many events failed in it (0 when
    // there was none).
    long long Recover();

private:
    Clock::duration m_interval;
    Clock::time_point m_lastLogged;
    long long m_failed = 0;
};

} // namespace Norvex::Tracking
