#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFileGuard_p.h"

#include <QStringList>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Norvex::Tracking {

class PassedOver;

// Deletes delivered documents, and then unlocks them, on a thread of its own: where the file
// system discards freed blocks at once, each deletion waits for the device, and the next
// package need not wait for that. A document stays locked until it is gone, so no one can take
// it meanwhile. One that cannot be deleted is logged and passed over for the rest of the run.
class DocumentRemover
{
public:
    explicit DocumentRemover(PassedOver& passedOver);
    // Deletes what was queued before it returns: a later run would send it again.
    ~DocumentRemover();
    DocumentRemover(const DocumentRemover&) = delete;
    DocumentRemover& operator=(const DocumentRemover&) = delete;

    // Queues a delivered package's documents with their locks; waits while a few packages
    // wait already, so the held locks (each an open file) stay bounded.
    void Queue(QStringList files, std::vector<LockFileGuard> locks);
    // Returns once everything queued is deleted and unlocked.
    void Wait();

    // Deletes `files` now, on the caller's thread.
    void RemoveFiles(const QStringList& files);

private:
    struct Removal
    {
        QStringList files;
        std::vector<LockFileGuard> locks;
    };

    void Run();

    PassedOver& m_passedOver;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Removal> m_removals;
    bool m_removing = false; // the thread works on a taken removal
    bool m_stop = false;
    std::thread m_thread; // started with the first removal
};

} // namespace Norvex::Tracking
