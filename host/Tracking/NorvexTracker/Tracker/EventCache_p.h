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
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFileGuard_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QFileInfoList>

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

namespace Norvex::Tracking {

class BacklogTrimmer;
class FolderCensus;
class FolderWatch;
class OpenFolder;

// The per-product folder through which the host hands event documents to the sender.
class EventCache
{
public:
    // Unlocked documents at which the cache counts as full.
    static constexpr int FullCount = 100;

    // Composes "<cache location>/<productKey>/<productVersion>" and creates it when missing,
    // with every missing parent, each private to the user (0700).
    explicit EventCache(const NorvexSoftwareStatisticsInitParams& params);
    ~EventCache();
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;

    // Chooses a free document name for `stamp` ("<stamp>-<tid>.xml", then "-1", "-2", ...),
    // takes its lock into `lock`, then creates the empty document; returns its path. Empty,
    // with `lock` holding nothing, when the folder cannot take documents.
    QString MakeFileName(const QString& stamp, LockFileGuard& lock);

    // Writes the event's document into a new cache file (0600) and, when a dump file is set,
    // appends a copy to the dump file. The document is written unnamed and gets its name only
    // once complete; where the file system cannot do that, it is written under its lock as
    // MakeFileName prepares it. A document that cannot be written completely never appears.
    // A cache folder that has gone is made again (with its parents) and the store retried.
    //
    // True when the document stands in the cache folder. Otherwise `error` gets why, with the
    // system's text. The dump copy is attempted regardless; when it fails, `dumpError` gets
    // why (and is left alone when it succeeds or there is no dump file).
    bool Store(QSharedPointer<TraceableEvent> event, QString* error = nullptr, QString* dumpError = nullptr);

    // Documents the folder may hold, 0 for no limit; from the init record.
    int Limit() const { return m_limit; }

    // Keeps the folder within its limit without costing every event a listing: only after a
    // tenth of the limit (at least FullCount) documents were stored since the last look does
    // it ask for EnforceLimit, deleting at most twice that many, so no trim works off a huge
    // backlog at once (the sender does that). The trim runs on a thread of the cache's own,
    // never on the caller's, and changes the folder only in the pauses between stores (see
    // BacklogTrimmer): an event at the limit costs what one below it costs. What it deleted
    // is told through the limit reporter, from that thread.
    void EnforceLimitWhenDue();
    // Gets the line EnforceLimit logs after each trim that deleted documents; called on the
    // cache's trimming thread.
    void SetLimitReporter(std::function<void(const QString&)> reporter);
    // Returns once every trim asked for so far has run.
    NORVEX_AUTOTEST_EXPORT void WaitForTrim();

    // The "*.xml" plain files of the folder that have no lock file, in file-system order.
    QFileInfoList CachedFiles() const;

    // Whether at least FullCount unlocked documents wait; stops counting there. The count is
    // kept by the changes the folder's watch reports; the folder is read again only after a
    // change that cannot be taken in by name (see FolderCensus).
    bool IsFull() const;

    void SetDumpFilePath(const QString& path);

    // Held shared by every store under way, exclusively by whoever must see them all done
    // (a revocation of consent, before it deletes the documents).
    std::shared_mutex& StoreGate() { return m_storeGate; }

    // What writes the bytes of documents and dump copies; write(2) unless a test makes the
    // disk fill up where no small file system can be mounted. Null restores write(2).
    using Writer = SystemIo::Writer;
    NORVEX_AUTOTEST_EXPORT void SetWriterForTesting(Writer writer);
    QString Folder() const;

private:
    enum class Published
    {
        Done,       // the document stands complete under its name
        Failed,     // it could not be written; nothing of it is visible
        Unsupported // the file system cannot do it this way; nothing is visible
    };

    // The next counter one thread's names of one millisecond go on from.
    struct NextName
    {
        long thread = 0; // 0: a free place
        qint64 stamp = 0;
        long counter = 0;
    };

    bool StoreDocument(const TraceableEvent& event, const QByteArray& document, int& error);
    Published Publish(qint64 stamp, const QByteArray& document, int& error);
    QString CreateDocument(const QString& stamp, LockFileGuard& lock, int& fd, int& error);
    // The folder held open, opened anew when the path names another folder by now; null, with
    // `error` set, when it cannot be opened.
    std::shared_ptr<const OpenFolder> CurrentFolder(int& error);
    // Under the name lock: where `thread`'s search for a name of `stamp` starts, and the
    // counter its search ended with.
    long TakeCounter(qint64 stamp, long thread);
    void GiveCounter(qint64 stamp, long thread, long used);
    // Under the name lock: a trim that deletes, or began to since the last look, ends the
    // watch's following, so its deletions are not queued for the next count to read one by one.
    void NoticeTrims() const;

    QString m_folder;
    QByteArray m_encodedFolder;
    QString m_dumpFilePath; // under the name lock: stores run on many threads at once
    int m_limit = 0;
    std::atomic<int> m_storedSinceLimitCheck{0};
    Writer m_writer = &::write;
    // Names are given one at a time per cache; the thread id in a name keeps processes and
    // threads apart, and an exclusive creation decides between caches of one folder.
    mutable std::mutex m_nameLock;
    std::shared_mutex m_storeGate;
    // All used only under the name lock.
    std::shared_ptr<const OpenFolder> m_openFolder;
    std::array<NextName, 64> m_nextNames{};
    size_t m_nextNameVictim = 0;
    mutable std::unique_ptr<FolderWatch> m_watch;
    mutable std::unique_ptr<FolderCensus> m_census;
    mutable quint64 m_trimsNoticed = 0;
    // Declared last: gone first, so no trim runs while the rest goes.
    std::unique_ptr<BacklogTrimmer> m_trimmer;
};

} // namespace Norvex::Tracking
