#include "collector/GroupCommit.h"

#include <algorithm>

namespace Norvex::Collector {

GroupCommit::GroupCommit(StatisticsStore& store, std::size_t maxPackages, std::chrono::microseconds maxWait)
    : m_store(store)
    , m_maxPackages(std::max<std::size_t>(maxPackages, 1))
    , m_maxWait(maxWait)
    , m_maxWriters(std::max(store.ConcurrentWrites(), 1))
{
}

GroupCommit::~GroupCommit()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping = true;
    // The threads still inside Store() are the server's; they end their writes themselves.
    m_idle.wait(lock, [this] { return m_writing == 0 && m_pending.empty(); });
}

GroupCommit::Arrival::Arrival(GroupCommit& commit) : m_commit(commit)
{
    std::lock_guard<std::mutex> lock(m_commit.m_mutex);
    ++m_commit.m_arriving;
}

GroupCommit::Arrival::~Arrival()
{
    std::lock_guard<std::mutex> lock(m_commit.m_mutex);
    m_commit.EndArrival(*this);
}

void GroupCommit::EndArrival(Arrival& arrival)
{
    if (!arrival.m_counted)
        return;
    arrival.m_counted = false;
    --m_arriving;
    // A batch waiting for it need not wait any longer once nothing else is coming.
    m_arrived.notify_all();
}

qint64 GroupCommit::Store(const PackageReceipt& receipt, const Package& package, QString& error, Arrival* arrival)
{
    const std::unique_ptr<PreparedRows> rows = m_store.Prepare(receipt, package);
    Pending pending;
    pending.write = PackageWrite{&receipt, &package, rows.get()};
    std::unique_lock<std::mutex> lock(m_mutex);
    if (arrival)
        EndArrival(*arrival);
    if (m_stopping) {
        error = QStringLiteral("the server is stopping");
        return -1;
    }
    m_pending.push_back(&pending);
    m_arrived.notify_all();
    // The thread that finds a writer's place free writes what has gathered, its own package
    // among it or not; the others wait for the write that holds theirs. A lone package is so
    // written by the thread that received it, without handing it to another.
    while (!pending.done) {
        if (m_writing < m_maxWriters && !m_pending.empty()) {
            Write(lock);
            continue;
        }
        pending.finished.wait(lock);
    }
    error = pending.error;
    return pending.id;
}

void GroupCommit::Write(std::unique_lock<std::mutex>& lock)
{
    // A batch still filling waits a moment while packages are on their way (parsed on other
    // threads right now) or another write is under way: one write that carries them all
    // costs the store far less than one each. With nothing coming and the store idle, it goes
    // at once, so a lone sender never waits.
    const auto worthWaiting = [this] {
        return !m_stopping && m_pending.size() < m_maxPackages && (m_arriving > 0 || m_writing > 1);
    };
    if (m_maxWait.count() > 0) {
        ++m_writing; // holds the writer's place while it waits
        const auto until = std::chrono::steady_clock::now() + m_maxWait;
        while (worthWaiting() && m_arrived.wait_until(lock, until) != std::cv_status::timeout) {
        }
        --m_writing;
        if (m_pending.empty())
            return;
    }
    const std::size_t count = std::min(m_pending.size(), m_maxPackages);
    std::vector<Pending*> batch(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    ++m_batches;
    ++m_writing;
    lock.unlock();

    std::vector<PackageWrite> writes;
    writes.reserve(batch.size());
    for (const Pending* pending : batch)
        writes.push_back(pending->write);
    std::vector<qint64> ids;
    const bool stored = m_store.StorePackages(writes, ids) && ids.size() == batch.size();
    const QString error = stored ? QString() : m_store.LastError();

    lock.lock();
    --m_writing;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->id = stored ? ids[i] : -1;
        batch[i]->error = error;
        batch[i]->done = true;
        batch[i]->finished.notify_one();
    }
    // The writer's place is free: the oldest waiting package's thread takes it.
    if (!m_pending.empty())
        m_pending.front()->finished.notify_one();
    if (m_writing == 0 && m_pending.empty())
        m_idle.notify_all();
}

qint64 GroupCommit::Batches() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_batches;
}

std::size_t GroupCommit::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

} // namespace Norvex::Collector
