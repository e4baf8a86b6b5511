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

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace Norvex::Tracking {

// Keeps one cache folder within its limit (CacheFolder::EnforceLimit) on a thread of its own,
// never on the caller's: a tracking thread that asks for a trim goes on at once. A trim asked
// for while one runs is merged into the next.
class BacklogTrimmer
{
public:
    BacklogTrimmer(const QString& folder, int limit);
    // Stops a trim under way at its next pause and waits for the thread.
    ~BacklogTrimmer();
    BacklogTrimmer(const BacklogTrimmer&) = delete;
    BacklogTrimmer& operator=(const BacklogTrimmer&) = delete;

    // Asks for a trim deleting at most `maxDeletions`.
    void Ask(int maxDeletions);
    // Gets the line EnforceLimit logs after each trim that deleted documents; called on the
    // trimming thread.
    void SetReporter(std::function<void(const QString&)> reporter);
    // Returns once every trim asked for so far has run.
    NORVEX_AUTOTEST_EXPORT void Wait();

private:
    void Trim(int maxDeletions);
    void Run();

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
};

} // namespace Norvex::Tracking
