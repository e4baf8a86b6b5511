#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/PackageFiller_p.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Norvex::Tracking {

// Takes the documents of a listing (lock, then read, as PackageFiller::Take does) on threads of
// its own, a bounded number ahead of the packages being filled, and hands them out in the
// listing's order. Locking and reading a document waits mostly for the file system; done
// here, that waiting overlaps the server's work on the package in flight and the handling of
// its answer, which then never waits behind a document being read. A document taken ahead
// stays locked until it is sent or released by Stop().
class ReadAhead
{
public:
    // Threads that take documents (while one waits for the file system, another works; more
    // only contend for the folder with the deletions), and how many documents they may be
    // ahead of the packages (each holds its lock's descriptor).
    static constexpr int Threads = 3;
    static constexpr int Window = 32;

    explicit ReadAhead(PackageFiller& filler);
    // Stop().
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Stops what runs and starts on `names` (each `prefix` + name).
    void Start(const QStringList& names, const QString& prefix);
    // Ends the taking: what was taken and not handed out is released unsent.
    void Stop();

    // Whether every document of the listing has been handed out (also when none was started).
    bool IsUsedUp();

    // Fills `package` with the next documents of the listing, in its order, waiting for them;
    // the document that closes the package is kept for the next one. True when it holds a
    // package.
    bool Fill(PackageFiller::Package& package);

private:
    // The next document that can go in a package; false once the listing is used up.
    bool Take(PackageFiller::Document& document);
    void Run();

    PackageFiller& m_filler;
    QStringList m_names;
    QString m_prefix;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_claimed = 0; // the next entry a thread takes
    int m_handed = 0;  // the next entry handed out
    // Entries taken and not yet handed out, by index; none: nothing of it goes in a package.
    std::map<int, std::optional<PackageFiller::Document>> m_taken;
    std::optional<PackageFiller::Document> m_carried; // closed a package; first in the next
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace Norvex::Tracking
