#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/AutotestExport_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/ThrottleClock_p.h"

#include <QObject>

#include <functional>
#include <memory>

namespace Norvex::Tracking {

// Limits how often the manager starts the sender program: the first request after a quiet
// spell launches at once, later ones are folded into one launch after a full period without
// requests, and one more period must pass after every launch before it is idle again.
//
// A fold does not wait for a quiet period without end: the launch it holds back happens at
// the latest FoldBoundMs after the first request it folded. A steady stream of requests thus
// launches once per bound, whatever its rate, and a burst followed by silence launches exactly
// as it would without the bound.
//
// It and its timers belong to the thread that created it. Every member runs with the
// manager's guard held.
class NORVEXTRACKER_NO_EXPORT NorvexSoftwareStatisticsManager::Sender : public QObject
{
public:
    enum State
    {
        Idle = 0,
        Waiting = 1,
        SendDue = 2,
        SendRequested = 3,
    };

    static constexpr int PeriodMs = 5000;
    // The longest a folded request waits for its launch.
    static constexpr int FoldBoundMs = 30000;

    // `launch` is called for every launch the throttle decides on.
    explicit Sender(std::function<void()> launch,
                    const std::shared_ptr<ThrottleClock>& clock = ThrottleClock::EventLoop());
    ~Sender() override;

    // From any thread; a request from another thread is queued to the owning thread.
    void RequestSend();

    // Whether a RequestSend made now by the calling thread would change nothing: a launch is
    // already requested, and the request would be handled at once (a queued one might arrive
    // after the timer has moved on). Lets a caller skip the work of deciding to ask.
    bool WouldIgnoreRequest() const;

    // The manager is going away: nothing queued or timed may launch any more.
    void Detach();

    NORVEX_AUTOTEST_EXPORT State CurrentState() const { return static_cast<State>(m_state); }
    // Puts an idle throttle on another clock.
    NORVEX_AUTOTEST_EXPORT void SetClock(const std::shared_ptr<ThrottleClock>& clock);
    NORVEX_AUTOTEST_EXPORT static Sender* Of(NorvexSoftwareStatisticsManager& manager) { return manager.m_sender; }

private:
    void HandleRequest();
    void OnTimeout();
    void OnFoldBound();
    void Launch();

    std::function<void()> m_launch;
    std::shared_ptr<ThrottleClock> m_clock;
    std::unique_ptr<ThrottleClock::Timer> m_timer;
    // Runs from the first request folded after a launch until the next launch.
    std::unique_ptr<ThrottleClock::Timer> m_foldBound;
    int m_state = Idle;
};

} // namespace Norvex::Tracking
