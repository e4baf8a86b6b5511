#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/AutotestExport_p.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace Norvex::Tracking {

// Keeps one cache folder within its limit (CacheFolder::EnforceLimit) on a thread of its own,
// never on the caller's: a tracking thread that asks for a trim goes on at once. A trim asked
// for while one runs is merged into the next.
//
// Every deletion changes the folder the stores link their documents into, and the file system
// lets one change of a folder happen at a time: a store that meets a deletion under way waits
// for it. So the trim touches the folder only when no store is under way and none came just
// before, in short turns: right after a store (events of one burst come closer together than
// the quiet it waits for), longer while the host tracks nothing. A host that never pauses still
// gets a short turn now and then, so its folder cannot grow without end.
class BacklogTrimmer
{
public:
    using Clock = std::chrono::steady_clock;

    BacklogTrimmer(const QString& folder, int limit);
    // Stops a trim under way at its next pause and waits for the thread.
    ~BacklogTrimmer();
    BacklogTrimmer(const BacklogTrimmer&) = delete;
    BacklogTrimmer& operator=(const BacklogTrimmer&) = delete;

    // Told around each use of the folder by a tracking thread (a store, a count), from that
    // thread: two atomic updates and a clock read, nothing that waits.
    void TrackingBegins();
    void TrackingEnds();

    // Asks for a trim deleting at most `maxDeletions`.
    void Ask(int maxDeletions);
    // Whether a trim deletes now or began to since the call that updated `seen`: a
    // tracking thread that watches the folder then stops watching changes it could only
    // take as "read the folder again", before thousands of them queue up.
    bool DeletesSince(quint64& seen) const;
    // Gets the line EnforceLimit logs after each trim that deleted documents; called on the
    // trimming thread.
    void SetReporter(std::function<void(const QString&)> reporter);
    // Returns once every trim asked for so far has run.
    NORVEX_AUTOTEST_EXPORT void Wait();

private:
    void Trim(int maxDeletions);
    void Run();
    // Waits for a moment when the folder may be changed; false when the trimmer goes.
    bool AwaitTurn();

    const QString m_folder;
    const int m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;   // started by the first trim
    pid_t m_threadPid = 0;  // the process whose thread it is
    quint64 m_asked = 0;
    quint64 m_done = 0;
    int m_deletions = 0;
    bool m_stop = false;
    std::function<void(const QString&)> m_reporter;

    // The tracking threads' uses of the folder, as they tell them ("stores" for short).
    std::atomic<int> m_storing{0};
    std::atomic<quint64> m_stores{0};
    std::atomic<Clock::rep> m_lastStoreEnd{0};
    std::atomic<quint64> m_deletingTrims{0}; // trims that began deleting
    std::atomic<bool> m_deleting{false};
    // The trimming thread's own: the turn it works in.
    quint64 m_turnStores = 0; // the stores begun when the turn was given
    Clock::time_point m_turnEnd{};
    bool m_forcedTurn = false; // given after waiting too long: stores do not end it
    Clock::time_point m_restUntil{}; // no idle turn before this
};

} // namespace Norvex::Tracking
