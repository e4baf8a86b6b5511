#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"

#include <QObject>

class QTimer;

namespace Norvex::Tracking {

// Limits how often the manager starts the sender program: the first request after a quiet
// spell launches at once, later ones are folded into one launch after a full period without
// requests, and one more period must pass after every launch before it is idle again.
//
// It and its timer belong to the thread that created it. Every member runs with the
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

    explicit Sender(NorvexSoftwareStatisticsManager* manager);
    ~Sender() override;

    // From any thread; a request from another thread is queued to the owning thread.
    void RequestSend();

    // Whether a RequestSend made now by the calling thread would change nothing: a launch is
    // already requested, and the request would be handled at once (a queued one might arrive
    // after the timer has moved on). Lets a caller skip the work of deciding to ask.
    bool WouldIgnoreRequest() const;

    // The manager is going away: nothing queued or timed may reach it any more.
    void Detach();

private:
    void HandleRequest();
    void OnTimeout();
    void Launch();

    NorvexSoftwareStatisticsManager* m_manager;
    QTimer* m_timer;
    int m_state = Idle;
};

} // namespace Norvex::Tracking
