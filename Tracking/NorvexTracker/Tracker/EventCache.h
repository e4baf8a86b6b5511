#pragma once

#include "Tracking/NorvexTracker/Tracker/LockFileGuard.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent.h"

#include <QFileInfoList>

#include <memory>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

namespace Norvex::Tracking {

class FolderWatch;

// The per-product folder through which the host hands event documents to the sender.
class EventCache
{
public:
    // Unlocked documents at which the cache counts as full.
    static constexpr int FullCount = 100;

    // Composes "<cache location>/<productKey>/<productVersion>" and creates it when missing.
    explicit EventCache(const NorvexSoftwareStatisticsInitParams& params);
    ~EventCache();
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;

    // Chooses a free document name for `stamp` ("<stamp>-<tid>.xml", then "-1", "-2", ...),
    // takes its lock into `lock`, then creates the empty document; returns its path. Empty,
    // with `lock` holding nothing, when the folder cannot take documents.
    QString MakeFileName(const QString& stamp, LockFileGuard& lock);

    // Writes the event's document into a new cache file and, when a dump file is set, appends
    // a copy to the dump file under the dump file's lock. The document is written unnamed and
    // gets its name only once complete; where the file system cannot do that, it is written
    // under its lock as MakeFileName prepares it. A document that cannot be written completely
    // never appears; the dump copy is attempted regardless, and given up when another writer
    // keeps the dump file locked for about a second.
    void Store(QSharedPointer<TraceableEvent> event);

    // The "*.xml" plain files of the folder that have no lock file, in file-system order.
    QFileInfoList CachedFiles() const;

    // Whether at least FullCount unlocked documents wait; stops counting there. The folder is
    // read again only when something other than this cache's own new documents changed it
    // since it was last read (see FolderWatch); otherwise the count is carried on.
    bool IsFull() const;

    void SetDumpFilePath(const QString& path);
    QString Folder() const;

    // The "*.xml" plain files of `folder` (any case, no hidden names, links to files count;
    // not recursive) in file-system order, without the locked ones when
    // `skipLocked`, at most `limit` of them when `limit` is not negative. Shared with the
    // sender side so both sides see the folder alike.
    static QFileInfoList ListDocuments(const QString& folder, bool skipLocked, int limit = -1);

    // The file names of the unlocked documents of `folder`, as ListDocuments(folder, true)
    // lists them, but from one read of the folder: a lock counts wherever it comes in the
    // listing, so no look-up is made per document. A lock that appears after its place in the
    // listing was read is missed, which suits a taker that locks each document exclusively
    // anyway before it reads it (the sender); the host's listings keep the look-up.
    static QStringList ListUnlockedDocumentNames(const QString& folder);
    // `folder` with the separator the listings put before a file name.
    static QString PathPrefix(const QString& folder);

private:
    QString m_folder;
    QString m_dumpFilePath;
    // Both used only under the name lock.
    mutable std::unique_ptr<FolderWatch> m_watch;
    mutable int m_knownCount = -1; // unlocked documents (up to FullCount); -1: to be read
};

} // namespace Norvex::Tracking
