/*
 * Deletes delivered documents on a background thread, started with the first batch. Queue hands
 * over files together with their locks, Run works through the batches in order, and Wait blocks
 * until none is queued or in hand. One mutex guards the queue and flags, and one condition
 * variable serves every wait, hence notify_all throughout.
 */
#include "Tracking/NorvexTracker/Tracker/DocumentRemover_p.h"

#include "Tracking/NorvexTracker/Tracker/PassedOver_p.h"

#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

namespace Norvex::Tracking {

namespace {

constexpr size_t MaxQueuedRemovals = 3;

} // namespace

DocumentRemover::DocumentRemover(PassedOver& passedOver)
    : m_passedOver(passedOver)
{
}

DocumentRemover::~DocumentRemover()
{
    Wait();
    if (m_thread.joinable()) {
        {
            const std::lock_guard<std::mutex> hold(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
}

void DocumentRemover::Queue(QStringList files, std::vector<LockFileGuard> locks)
{
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        // Holds the caller back while three batches are queued; with one more in hand, at most
        // four keep their locks.
        m_changed.wait(hold, [this] { return m_removals.size() < MaxQueuedRemovals; });
        m_removals.push_back({std::move(files), std::move(locks)});
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Run(); });
    }
    m_changed.notify_all();
}

void DocumentRemover::Run()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    for (;;) {
        m_changed.wait(hold, [this] { return m_stop || !m_removals.empty(); });
        if (m_removals.empty())
            return; // stopping, nothing left
        Removal removal = std::move(m_removals.front());
        m_removals.pop_front();
        // Set before the mutex is let go: the queue may be empty by now, and Wait would otherwise
        // return while files are still being deleted.
        m_removing = true;
        hold.unlock();
        // Deleted while still locked, so no other sender can take a delivered document.
        RemoveFiles(removal.files);
        for (LockFileGuard& lock : removal.locks)
            lock.Release();
        hold.lock();
        m_removing = false;
        m_changed.notify_all();
    }
}

void DocumentRemover::Wait()
{
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [this] { return m_removals.empty() && !m_removing; });
}

void DocumentRemover::RemoveFiles(const QStringList& files)
{
    for (const QString& path : files) {
        // A file that is already gone counts as removed; only one still there is passed over.
        if (!QFile::remove(path) && QFileInfo::exists(path)) {
            LOG(ERROR) << "Cannot remove delivered file: " << path.toUtf8().constData();
            m_passedOver.Add(path); // never sent twice by this run
        }
    }
}

} // namespace Norvex::Tracking
