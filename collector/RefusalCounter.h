#pragma once

#include "collector/FaultPolicy.h"
#include "collector/StatisticsStore.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace Norvex::Collector {

// Counts the requests refused for their product key and hands the counts to the store now and
// then: a flood of refused requests costs the store one small write per interval, not one per
// request, and never waits for the writes of packages. Keys come from anyone: beyond MaxKeys
// different ones in one run, or longer than MaxKeyBytes, they are counted together as other
// keys. Safe to call from the server's threads at once.
class RefusalCounter
{
public:
    static constexpr std::size_t MaxKeys = 1000;
    static constexpr std::size_t MaxKeyBytes = 200;

    explicit RefusalCounter(StatisticsStore& store, std::chrono::milliseconds interval = std::chrono::seconds(1));

    // Counts one refused request of `key` at `at` (UTC, as receivedAt); writes what has
    // gathered when the interval since the last write is over. False when that write failed
    // (`error` says why; the counts are kept for the next one).
    bool Count(Endpoint endpoint, const std::string& key, const QString& at, QString& error);
    // Writes what has gathered; false with `error` when the store failed, the counts kept.
    bool Flush(QString& error);

    qint64 Refused() const { return m_refused; }

private:
    StatisticsStore& m_store;
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::map<std::pair<std::string, bool>, RefusedKeyCount> m_pending; // by key and other-keys
    std::set<std::string> m_known; // the keys counted one by one in this run
    std::chrono::steady_clock::time_point m_nextWrite;
    std::mutex m_writing; // one write at a time, so the counts reach the store in order
    std::atomic<qint64> m_refused{0};
};

} // namespace Norvex::Collector
