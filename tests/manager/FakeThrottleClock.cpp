/*
 * Keeps the timers in a map by id and fires them from the Advance methods by repeatedly picking
 * the earliest one due. A timer object holds only its id and a reference to the clock, so the
 * clock has to outlive its timers.
 */
#include "manager/FakeThrottleClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <utility>

class FakeThrottleClock::FakeTimer final : public Timer
{
public:
    FakeTimer(FakeThrottleClock& clock, int id)
        : m_clock(clock)
        , m_id(id)
    {
    }
    ~FakeTimer() override { m_clock.m_timers.erase(m_id); }

    void Start(int ms) override
    {
        Entry& entry = m_clock.m_timers.at(m_id);
        entry.running = true;
        entry.due = m_clock.m_now + ms;
        // Starting again replaces the due time and takes a new number, which puts the timer behind
        // others due at the same instant.
        entry.started = ++m_clock.m_starts;
    }
    void Stop() override { m_clock.m_timers.at(m_id).running = false; }

private:
    FakeThrottleClock& m_clock;
    int m_id;
};

FakeThrottleClock::~FakeThrottleClock()
{
    // Whoever holds a timer holds the clock too, so none can be left.
    EXPECT_TRUE(m_timers.empty());
}

std::unique_ptr<Norvex::Tracking::ThrottleClock::Timer> FakeThrottleClock::MakeTimer(std::function<void()> timeout)
{
    const int id = ++m_nextId;
    m_timers[id].timeout = std::move(timeout);
    return std::make_unique<FakeTimer>(*this, id);
}

const FakeThrottleClock::Entry* FakeThrottleClock::Next(qint64 until, int* id) const
{
    const Entry* next = nullptr;
    for (const auto& [key, entry] : m_timers) {
        if (!entry.running || entry.due > until)
            continue;
        if (!next || entry.due < next->due || (entry.due == next->due && entry.started < next->started)) {
            next = &entry;
            *id = key;
        }
    }
    return next;
}

void FakeThrottleClock::FireUntil(qint64 ms)
{
    int id = 0;
    // Searches afresh each round, because a callback may start, stop or destroy timers. With
    // FireUntil(100), a timer due at 40 that restarts itself for 50 fires at 40 and again at 90.
    while (const Entry* entry = Next(ms, &id)) {
        m_now = entry->due;
        Entry& firing = m_timers.at(id);
        // Cleared before the callback, so that a restart made inside it holds.
        firing.running = false;
        // A copy: the callback may destroy its own timer.
        const std::function<void()> timeout = firing.timeout;
        timeout();
    }
}

void FakeThrottleClock::AdvanceTo(qint64 ms)
{
    FireUntil(ms);
    m_now = std::max(m_now, ms);
}

void FakeThrottleClock::AdvanceJustBefore(qint64 ms)
{
    // Timers due at ms itself keep running, although the clock then shows ms.
    FireUntil(ms - 1);
    m_now = std::max(m_now, ms);
}

int FakeThrottleClock::Running() const
{
    int running = 0;
    for (const auto& [key, entry] : m_timers)
        running += entry.running ? 1 : 0;
    return running;
}

qint64 FakeThrottleClock::NextDue() const
{
    int id = 0;
    const Entry* next = Next(std::numeric_limits<qint64>::max(), &id);
    return next ? next->due : -1;
}
