#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManagerSender_p.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace Norvex::Tracking {

NorvexSoftwareStatisticsManager::Sender::Sender(NorvexSoftwareStatisticsManager* manager)
    : m_manager(manager)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(PeriodMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        const std::lock_guard<std::recursive_mutex> lock(Guard());
        OnTimeout();
    });
}

NorvexSoftwareStatisticsManager::Sender::~Sender() = default;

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
    return m_state == SendRequested && QThread::currentThread() == thread();
}

void NorvexSoftwareStatisticsManager::Sender::Detach()
{
    m_manager = nullptr;
}

void NorvexSoftwareStatisticsManager::Sender::HandleRequest()
{
    if (!m_manager)
        return;
    if (m_state != Idle) {
        m_state = SendRequested;
        return;
    }
    m_state = Waiting;
    Launch();
    m_timer->start();
}

void NorvexSoftwareStatisticsManager::Sender::OnTimeout()
{
    if (!m_manager)
        return;
    switch (m_state) {
    case Waiting:
        m_state = Idle;
        break;
    case SendDue:
        m_state = Waiting;
        Launch();
        m_timer->start();
        break;
    case SendRequested:
        m_state = SendDue;
        m_timer->start();
        break;
    default:
        break;
    }
}

void NorvexSoftwareStatisticsManager::Sender::Launch()
{
    m_manager->SendEvents(NorvexSoftwareStatisticsInitParams::NoWait);
}

} // namespace Norvex::Tracking
