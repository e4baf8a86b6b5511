#pragma once

#include "collector/StatisticsStore.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace Norvex::Collector {

// Writes the packages that arrive together as one batch: the server's threads hand in the
// packages they parsed and wait; whichever of them finds a writer's place free takes what has
// gathered and stores it in one write. A batch still filling waits, at most `maxWait`, while
// more packages are on their way (read and being parsed) or another write is under way, up
// to `maxPackages`; a package alone, with nothing else coming, is written at once. The store
// says how many writes at once are worth having. Every package learns the outcome of the
// write that held it, so a 200 means stored and a failed write fails every package of its
// batch.
class GroupCommit
{
public:
    GroupCommit(StatisticsStore& store, std::size_t maxPackages, std::chrono::microseconds maxWait);
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // A package on its way: its body is read and it is being parsed. Writers wait for it
    // (within the bound) until it is handed to Store() or the object goes away.
    class Arrival
    {
    public:
        explicit Arrival(GroupCommit& commit);
        ~Arrival();
        Arrival(const Arrival&) = delete;
        Arrival& operator=(const Arrival&) = delete;

    private:
        friend class GroupCommit;
        GroupCommit& m_commit;
        bool m_counted = true; // guarded by the commit's mutex
    };

    // Blocks until the write holding the package is done: the package's id, or -1 with the
    // reason in `error`. `arrival`, when given, ends as the package is handed in.
    qint64 Store(const PackageReceipt& receipt, const Package& package, QString& error, Arrival* arrival = nullptr);

    qint64 Batches() const;
    // Packages handed in and not yet taken into a write.
    std::size_t Waiting() const;

private:
    struct Pending
    {
        PackageWrite write;
        qint64 id = -1;
        QString error;
        bool done = false;
        std::condition_variable finished;
    };
    // Takes a batch from the front and writes it; called with `lock` held, returns with it.
    void Write(std::unique_lock<std::mutex>& lock);
    // Called with the mutex held.
    void EndArrival(Arrival& arrival);

    StatisticsStore& m_store;
    const std::size_t m_maxPackages;
    const std::chrono::microseconds m_maxWait;
    const int m_maxWriters;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::condition_variable m_idle;
    std::deque<Pending*> m_pending;
    bool m_stopping = false;
    qint64 m_batches = 0;
    int m_writing = 0; // writes under way, or waiting for their batch to fill
    int m_arriving = 0; // packages being parsed, not yet handed in
};

} // namespace Norvex::Collector
