/*
 * Refused requests gather in memory, one entry per key, and the first call after the interval has
 * passed carries the batch to the store. Two locks split the work: m_mutex guards the counts and
 * is held briefly, while m_writing is held for a whole store write, so other threads go on
 * counting meanwhile. Flush takes m_writing before m_mutex, and Count lets go of m_mutex before it
 * calls Flush.
 */
#include "collector/RefusalCounter.h"

#include <vector>

namespace Norvex::Collector {

RefusalCounter::RefusalCounter(StatisticsStore& store, std::chrono::milliseconds interval)
    : m_store(store)
    , m_interval(interval)
    , m_nextWrite(std::chrono::steady_clock::now() + interval)
{
}

bool RefusalCounter::Count(Endpoint endpoint, const std::string& key, const QString& at, QString& error)
{
    ++m_refused;
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool known = m_known.count(key) != 0;
        const bool other = !known && (key.size() > MaxKeyBytes || m_known.size() >= MaxKeys);
        if (!known && !other)
            m_known.insert(key);
        // Once 1000 keys are known, a new one goes to the entry {"", true}; the flag keeps it
        // apart from an empty key counted by itself.
        RefusedKeyCount& count = m_pending[{other ? std::string() : key, other}];
        count.productKey = other ? QString() : QString::fromStdString(key);
        count.otherKeys = other;
        ++(endpoint == Endpoint::Settings ? count.settingsRequests : count.packages);
        count.lastRefused = qMax(count.lastRefused, at);
        const auto now = std::chrono::steady_clock::now();
        // Moved on under the lock, so of several threads arriving together only one writes.
        if (now >= m_nextWrite) {
            due = true;
            m_nextWrite = now + m_interval;
        }
    }
    return !due || Flush(error);
}

bool RefusalCounter::Flush(QString& error)
{
    std::lock_guard<std::mutex> writing(m_writing);
    std::map<std::pair<std::string, bool>, RefusedKeyCount> taken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        taken.swap(m_pending);
    }
    if (taken.empty())
        return true;
    std::vector<RefusedKeyCount> counts;
    counts.reserve(taken.size());
    for (const auto& entry : taken)
        counts.push_back(entry.second);
    if (m_store.StoreRefusals(counts))
        return true;
    error = m_store.LastError();
    // Kept for the next write, with what came meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Count may have opened the same entry during the write, so the batch is added to it.
    for (const auto& entry : taken) {
        RefusedKeyCount& count = m_pending[entry.first];
        count.productKey = entry.second.productKey;
        count.otherKeys = entry.second.otherKeys;
        count.settingsRequests += entry.second.settingsRequests;
        count.packages += entry.second.packages;
        count.lastRefused = qMax(count.lastRefused, entry.second.lastRefused);
    }
    return false;
}

} // namespace Norvex::Collector
