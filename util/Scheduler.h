#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimerEvent>

#include <atomic>
#include <cstdint>

namespace Norvex::Util {

// Runs one member function of its owner a little later, from the event loop of the thread
// that created the scheduler. Requests made while a run is pending fold into that run, so a
// burst of requests costs one posted event, one timer and one call.
template <typename T>
class Scheduler : private QObject
{
public:
    using Task = void (T::*)();

    enum Flags : std::int32_t
    {
        Active = 2,
        Pending = 4,
    };

    Scheduler(T* owner, Task task, int interval)
        : QObject(nullptr)
        , m_owner(owner)
        , m_task(task)
        , m_flags(Active)
        , m_interval(interval)
        , m_timerId(0)
    {
    }

    // A posted event or a running timer dies with the object, so a pending run never happens.
    ~Scheduler() override = default;

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Requests one run and returns at once; never runs the task itself. Any thread may call it.
    void Schedule()
    {
        std::int32_t expected = Active;
        if (m_flags.compare_exchange_strong(expected, Active | Pending))
            QCoreApplication::postEvent(this, new QEvent(QEvent::User), Qt::NormalEventPriority);
    }

protected:
    // The timer must be started in the scheduler's own thread, hence the detour through an event.
    void customEvent(QEvent*) override
    {
        if (m_flags.load() == (Active | Pending) && m_timerId == 0)
            m_timerId = startTimer(m_interval, Qt::CoarseTimer);
    }

    void timerEvent(QTimerEvent*) override
    {
        killTimer(m_timerId);
        m_timerId = 0;

        // Cleared before the task runs, so a request made by the task yields one further run.
        std::int32_t previous = m_flags.load();
        while (!m_flags.compare_exchange_weak(previous, previous & ~Pending)) {
        }

        (m_owner->*m_task)();
    }

private:
    T* m_owner;
    Task m_task;
    std::atomic<std::int32_t> m_flags;
    std::int32_t m_interval;
    std::int32_t m_timerId;
};

} // namespace Norvex::Util
