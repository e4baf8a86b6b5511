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
// A server that asked senders to come back later holds every launch back until then: a launch
// the throttle decides on while the wait runs happens when it is over (Deferred), the requests
// meanwhile folded into it, and the period starts afresh from it. The throttle never launches
// sooner than it would without the wait, and a wait is never longer than the server's answer
// allows (RetryAfterMarker::MaxWaitSeconds); the fold bound does not cut it short.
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
        Deferred = 4, // a launch is held until the server's wait is over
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

    // How many milliseconds the server's wait still runs at a wall-clock time; asked whenever
    // the throttle is about to launch. None set: no wait.
    void SetServerWait(std::function<qint64(qint64 wallMs)> remainingMs);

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
    // A launch the throttle decided on: now, or Deferred while the server's wait runs.
    void LaunchWhenAllowed();
    void Launch();

    std::function<void()> m_launch;
    std::function<qint64(qint64)> m_serverWait;
    std::shared_ptr<ThrottleClock> m_clock;
    // The period after a launch; while Deferred, the rest of the server's wait.
    std::unique_ptr<ThrottleClock::Timer> m_timer;
    // Runs from the first request folded after a launch until the next launch.
    std::unique_ptr<ThrottleClock::Timer> m_foldBound;
    int m_state = Idle;
};

} // namespace Norvex::Tracking
