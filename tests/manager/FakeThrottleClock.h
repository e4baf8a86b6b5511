#pragma once

#include "Tracking/NorvexTracker/Tracker/ThrottleClock_p.h"

#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>

// A throttle clock whose time moves only when the test says so. Timers fire from Advance, on
// the test's thread, in the order they fall due (timers due at the same instant in the order
// they were started), each with the clock showing its due time.
class FakeThrottleClock : public Norvex::Tracking::ThrottleClock
{
public:
    FakeThrottleClock() = default;
    ~FakeThrottleClock() override;

    std::unique_ptr<Timer> MakeTimer(std::function<void()> timeout) override;

    qint64 Now() const { return m_now; }
    // The wall clock moves with the fake time, from the real time the clock was made at, and
    // jumps when the test sets it forward or back.
    qint64 WallMs() const override { return m_wallStart + m_now + m_wallShift; }
    void ShiftWall(qint64 ms) { m_wallShift += ms; }
    // Moves time on to `ms` (never back), firing what falls due up to and including it.
    void AdvanceTo(qint64 ms);
    void Advance(qint64 ms) { AdvanceTo(m_now + ms); }
    // Moves time on to `ms`, firing only what falls due before it: what the test does next
    // happens at `ms` ahead of the timers due then.
    void AdvanceJustBefore(qint64 ms);
    // How many timers run, and when the next one fires (-1: none runs).
    int Running() const;
    qint64 NextDue() const;

private:
    class FakeTimer;
    struct Entry
    {
        std::function<void()> timeout;
        bool running = false;
        qint64 due = 0;
        quint64 started = 0;
    };

    const Entry* Next(qint64 until, int* id) const;
    void FireUntil(qint64 ms);

    std::map<int, Entry> m_timers;
    qint64 m_now = 0;
    const qint64 m_wallStart = ThrottleClock::WallMs();
    qint64 m_wallShift = 0;
    int m_nextId = 0;
    quint64 m_starts = 0;
};
