#include "Tracking/NorvexTracker/Tracker/CacheFolder/BacklogTrimmer_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <chrono>
#include <utility>

#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// Deletions a trim makes between two pauses.
constexpr int TrimSlice = 8;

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

void BacklogTrimmer::Trim(int maxDeletions)
{
    // Each deletion changes the folder the tracking threads store into, and the file system
    // lets one change of a folder happen at a time (and journals each): a trim that ran
    // flat out would make events wait behind its deletions. It works at most half the time,
    // in short slices, and gives up when the trimmer goes (the rest is the next trim's, or
    // the sender's).
    auto slice = std::chrono::steady_clock::now();
    int inSlice = 0;
    const auto pause = [this, &slice, &inSlice] {
        if (++inSlice < TrimSlice)
            return true;
        std::unique_lock<std::mutex> hold(m_mutex);
        m_wake.wait_for(hold, std::chrono::steady_clock::now() - slice, [this] { return m_stop; });
        if (m_stop)
            return false;
        hold.unlock();
        inSlice = 0;
        slice = std::chrono::steady_clock::now();
        return true;
    };
    int found = 0;
    const int deleted = CacheFolder::EnforceLimit(m_folder, m_limit, &found, maxDeletions, pause);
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
