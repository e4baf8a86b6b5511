#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManagerSender_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

namespace Norvex::Tracking {

NorvexSoftwareStatisticsManager::Sender::Sender(std::function<void()> launch,
                                                const std::shared_ptr<ThrottleClock>& clock)
    : m_launch(std::move(launch))
{
    SetClock(clock);
}

NorvexSoftwareStatisticsManager::Sender::~Sender() = default;

void NorvexSoftwareStatisticsManager::Sender::SetClock(const std::shared_ptr<ThrottleClock>& clock)
{
    // The timers go before the clock that made them.
    m_timer.reset();
    m_foldBound.reset();
    m_clock = clock;
    m_timer = m_clock->MakeTimer([this] {
        const std::lock_guard<std::recursive_mutex> lock(Guard());
        OnTimeout();
    });
    m_foldBound = m_clock->MakeTimer([this] {
        const std::lock_guard<std::recursive_mutex> lock(Guard());
        OnFoldBound();
    });
    m_state = Idle;
}

void NorvexSoftwareStatisticsManager::Sender::RequestSend()
{
    if (QThread::currentThread() == thread()) {
        HandleRequest();
        return;
    }
    // The timer can only be started on its own thread. A request still queued when the
    // Sender is deleted is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            const std::lock_guard<std::recursive_mutex> lock(Guard());
            HandleRequest();
        },
        Qt::QueuedConnection);
}

bool NorvexSoftwareStatisticsManager::Sender::WouldIgnoreRequest() const
{
    return (m_state == SendRequested || m_state == Deferred) && QThread::currentThread() == thread();
}

void NorvexSoftwareStatisticsManager::Sender::SetServerWait(std::function<qint64(qint64)> remainingMs)
{
    m_serverWait = std::move(remainingMs);
}

void NorvexSoftwareStatisticsManager::Sender::Detach()
{
    m_launch = nullptr;
}

void NorvexSoftwareStatisticsManager::Sender::HandleRequest()
{
    if (!m_launch)
        return;
    if (m_state == Deferred)
        return; // the launch held back covers it
    if (m_state != Idle) {
        // Only Waiting follows a launch directly: this is the first request folded since.
        if (m_state == Waiting)
            m_foldBound->Start(FoldBoundMs);
        m_state = SendRequested;
        return;
    }
    LaunchWhenAllowed();
}

void NorvexSoftwareStatisticsManager::Sender::OnTimeout()
{
    if (!m_launch)
        return;
    switch (m_state) {
    case Waiting:
        m_state = Idle;
        break;
    case SendDue:
    case Deferred: // the wait as read when it was held is over; the record is read again
        LaunchWhenAllowed();
        break;
    case SendRequested:
        m_state = SendDue;
        m_timer->Start(PeriodMs);
        break;
    default:
        break;
    }
}

void NorvexSoftwareStatisticsManager::Sender::OnFoldBound()
{
    if (!m_launch)
        return;
    // Requests came without a full quiet period ever since the first one folded: the launch
    // they wait for happens now, and the period starts afresh from it as after any launch.
    if (m_state != SendRequested && m_state != SendDue)
        return;
    LaunchWhenAllowed();
}

void NorvexSoftwareStatisticsManager::Sender::LaunchWhenAllowed()
{
    // Looked at again whenever the held launch falls due: a sender may have recorded a longer
    // wait meanwhile, and the wall clock may have moved under the timer.
    const qint64 wait = m_serverWait ? m_serverWait(m_clock->WallMs()) : 0;
    if (wait > 0) {
        m_state = Deferred;
        m_foldBound->Stop();
        m_timer->Start(static_cast<int>(qMin<qint64>(wait, RetryAfterMarker::MaxWaitSeconds * 1000)));
        return;
    }
    m_state = Waiting;
    Launch();
    m_timer->Start(PeriodMs);
}

void NorvexSoftwareStatisticsManager::Sender::Launch()
{
    // Whatever the launch runs into, the bound of a fold starts with the next one.
    m_foldBound->Stop();
    m_launch();
}

} // namespace Norvex::Tracking
