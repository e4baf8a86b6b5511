/*
 * Supplies the default time source: single-shot Qt timers, made by a clock that callers see only
 * through its base type, and wall time from the system clock.
 */
#include "Tracking/NorvexTracker/Tracker/ThrottleClock_p.h"

#include <QDateTime>
#include <QTimer>

#include <utility>

namespace Norvex::Tracking {

namespace {

class EventLoopTimer final : public ThrottleClock::Timer
{
public:
    explicit EventLoopTimer(std::function<void()> timeout)
    {
        m_timer.setSingleShot(true);
        // Qt's default coarse timers may be off by 5 percent, which is three minutes in an hour.
        m_timer.setTimerType(Qt::PreciseTimer);
        // The timer is also the connection's context object, so the callback is dropped when the
        // timer is destroyed.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(timeout));
    }

    void Start(int ms) override { m_timer.start(ms); }
    void Stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

class EventLoopClock final : public ThrottleClock
{
public:
    std::unique_ptr<Timer> MakeTimer(std::function<void()> timeout) override
    {
        return std::make_unique<EventLoopTimer>(std::move(timeout));
    }
};

} // namespace

ThrottleClock::Timer::~Timer() = default;

ThrottleClock::~ThrottleClock() = default;

qint64 ThrottleClock::WallMs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::shared_ptr<ThrottleClock> ThrottleClock::EventLoop()
{
    return std::make_shared<EventLoopClock>();
}

} // namespace Norvex::Tracking
