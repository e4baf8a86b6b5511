#include "Tracking/NorvexTracker/Tracker/CacheFolder/BacklogTrimmer_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <chrono>
#include <utility>

#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// The quiet after a store before a trim may change the folder: longer than the time between
// the events of one burst, so a burst is not met half way.
constexpr auto QuietAfterStore = std::chrono::microseconds(150);
// How long a turn after a store lasts; a deletion begun in it is finished. Short, so the next
// event finds the folder free again.
constexpr auto TurnAfterStore = std::chrono::microseconds(300);
// No store for this long: the host is idle, and the trim works in longer turns, resting as
// long between them.
constexpr auto IdleAfter = std::chrono::milliseconds(20);
constexpr auto IdleTurn = std::chrono::milliseconds(2);
// A host that stores without a quiet moment for this long still gets a turn, stores or not.
constexpr auto Patience = std::chrono::milliseconds(10);
// How often a trim that waits for its turn looks again.
constexpr auto Poll = std::chrono::microseconds(100);

} // namespace

BacklogTrimmer::BacklogTrimmer(const QString& folder, int limit)
    : m_folder(folder)
    , m_limit(limit)
{
}

BacklogTrimmer::~BacklogTrimmer()
{
    if (!m_thread.joinable())
        return;
    if (m_threadPid != ::getpid()) {
        // A child made by fork: the thread is the parent's, and not there to be joined.
        new std::thread(std::move(m_thread)); // left, never joined
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void BacklogTrimmer::Ask(int maxDeletions)
{
    if (m_threadPid != 0 && m_threadPid != ::getpid()) {
        // A child made by fork has no trimming thread: it trims for itself, without pauses or
        // the reporter, whose mutex the parent's thread may have held at the fork.
        CacheFolder::EnforceLimit(m_folder, m_limit, nullptr, maxDeletions);
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        m_deletions = maxDeletions;
        ++m_asked;
        if (!m_thread.joinable()) {
            m_threadPid = ::getpid();
            m_thread = std::thread([this] { Run(); });
        }
    }
    m_wake.notify_all();
}

void BacklogTrimmer::TrackingBegins()
{
    m_storing.fetch_add(1);
    m_stores.fetch_add(1);
}

void BacklogTrimmer::TrackingEnds()
{
    // The end first: a trim that sees no store under way sees when the last one ended.
    m_lastStoreEnd.store(Clock::now().time_since_epoch().count());
    m_storing.fetch_sub(1);
}

bool BacklogTrimmer::AwaitTurn()
{
    const Clock::time_point began = Clock::now();
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
        if (m_stop)
            return false;
        const Clock::time_point now = Clock::now();
        if (now < m_turnEnd && m_forcedTurn)
            return true;
        if (m_storing.load() == 0) {
            const quint64 stores = m_stores.load();
            if (stores == m_turnStores && now < m_turnEnd)
                return true; // the turn goes on: no store came since it was given
            const Clock::duration quiet = now - Clock::time_point(Clock::duration(m_lastStoreEnd.load()));
            if (quiet >= IdleAfter && now >= m_restUntil) {
                m_forcedTurn = false;
                m_turnStores = stores;
                m_turnEnd = now + IdleTurn;
                m_restUntil = now + 2 * IdleTurn;
                return true;
            }
            if (quiet >= QuietAfterStore && stores != m_turnStores) {
                m_forcedTurn = false;
                m_turnStores = stores; // one turn per pause between stores
                m_turnEnd = now + TurnAfterStore;
                return true;
            }
        }
        if (now - began >= Patience) {
            // Stores that come meanwhile wait for it: the price of a bound on the backlog.
            m_forcedTurn = true;
            m_turnStores = m_stores.load();
            m_turnEnd = now + TurnAfterStore;
            return true;
        }
        m_wake.wait_for(hold, Poll, [this] { return m_stop; });
    }
}

void BacklogTrimmer::Trim(int maxDeletions)
{
    // Gives up when the trimmer goes: the rest is the next trim's, or the sender's.
    const auto pause = [this] { return AwaitTurn(); };
    if (!AwaitTurn())
        return;
    int found = 0;
    const int deleted = CacheFolder::EnforceLimit(m_folder, m_limit, &found, maxDeletions, pause, [this] {
        m_deleting.store(true);
        m_deletingTrims.fetch_add(1);
    });
    m_deleting.store(false);
    if (deleted <= 0)
        return;
    std::function<void(const QString&)> reporter;
    {
        const std::lock_guard<std::mutex> hold(m_mutex);
        reporter = m_reporter;
    }
    if (reporter)
        reporter(CacheFolder::LimitMessage(m_folder, m_limit, found, deleted));
}

void BacklogTrimmer::Run()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
        m_wake.wait(hold, [this] { return m_stop || m_done != m_asked; });
        if (m_stop)
            return;
        const quint64 asked = m_asked;
        const int deletions = m_deletions;
        hold.unlock();
        Trim(deletions);
        hold.lock();
        m_done = asked;
        m_wake.notify_all();
    }
}

bool BacklogTrimmer::DeletesSince(quint64& seen) const
{
    // The flag first: a trim that ends after it was read has counted itself already.
    const bool deleting = m_deleting.load();
    const quint64 begun = m_deletingTrims.load();
    const bool deletes = deleting || begun != seen;
    seen = begun;
    return deletes;
}

void BacklogTrimmer::Wait()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    m_wake.wait(hold, [this] { return m_stop || m_done == m_asked; });
}

void BacklogTrimmer::SetReporter(std::function<void(const QString&)> reporter)
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_reporter = std::move(reporter);
}

} // namespace Norvex::Tracking
