#include "collector/GroupCommit.h"

#include <algorithm>

namespace Norvex::Collector {

GroupCommit::GroupCommit(StatisticsStore& store, std::size_t maxPackages, std::chrono::microseconds maxWait)
    : m_store(store)
    , m_maxPackages(std::max<std::size_t>(maxPackages, 1))
    , m_maxWait(maxWait)
{
    const int writers = std::max(store.ConcurrentWrites(), 1);
    for (int i = 0; i < writers; ++i)
        m_writers.emplace_back([this] { Write(); });
}

GroupCommit::~GroupCommit()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_arrived.notify_all();
    for (std::thread& writer : m_writers)
        writer.join();
}

qint64 GroupCommit::Store(const PackageReceipt& receipt, const Package& package, QString& error)
{
    const std::unique_ptr<PreparedRows> rows = m_store.Prepare(receipt, package);
    Pending pending;
    pending.write = PackageWrite{&receipt, &package, rows.get()};
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) {
        error = QStringLiteral("the server is stopping");
        return -1;
    }
    m_pending.push_back(&pending);
    m_arrived.notify_all();
    pending.finished.wait(lock, [&pending] { return pending.done; });
    error = pending.error;
    return pending.id;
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

void GroupCommit::Write()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_arrived.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_pending.empty())
            return;
        // While another write is under way, a batch still filling waits a moment for the
        // packages on their way; with none, the store would only sit idle, so it goes at once.
        // So does a full one, or one behind which the server stops.
        if (m_pending.size() < m_maxPackages && m_maxWait.count() > 0 && m_writing > 0) {
            m_arrived.wait_for(lock, m_maxWait,
                               [this] { return m_stopping || m_pending.size() >= m_maxPackages; });
            if (m_pending.empty())
                continue;
        }
        std::vector<Pending*> batch;
        const std::size_t count = std::min(m_pending.size(), m_maxPackages);
        batch.assign(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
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
    }
}

} // namespace Norvex::Collector
