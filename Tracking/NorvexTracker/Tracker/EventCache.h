#pragma once

#include "Tracking/NorvexTracker/Tracker/LockFileGuard.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent.h"

#include <QFileInfoList>
#include <QSharedPointer>
#include <QString>

namespace Norvex::Tracking {

// The per-product folder through which the host hands event documents to the sender.
class EventCache
{
public:
    // Unlocked documents at which the cache counts as full.
    static constexpr int FullCount = 100;

    // Composes "<cache location>/<productKey>/<productVersion>" and creates it when missing.
    explicit EventCache(const NorvexSoftwareStatisticsInitParams& params);

    // Chooses a free document name for `stamp` ("<stamp>-<tid>.xml", then "-1", "-2", ...),
    // takes its lock into `lock`, then creates the empty document; returns its path. Empty,
    // with `lock` holding nothing, when the folder cannot take documents.
    QString MakeFileName(const QString& stamp, LockFileGuard& lock);

    // Writes the event's document into a new cache file under its lock and, when a dump file
    // is set, appends a copy to the dump file under the dump file's lock. A document that
    // cannot be written completely is removed; the dump copy is attempted regardless, and
    // given up when another writer keeps the dump file locked for about a second.
    void Store(QSharedPointer<TraceableEvent> event);

    // The "*.xml" plain files of the folder that have no lock file, in file-system order.
    QFileInfoList CachedFiles() const;

    // Whether at least FullCount unlocked documents wait; stops counting there.
    bool IsFull() const;

    void SetDumpFilePath(const QString& path);
    QString Folder() const;

    // The "*.xml" plain files of `folder` (any case, no hidden names, links to files count;
    // not recursive) in file-system order, without the locked ones when
    // `skipLocked`, at most `limit` of them when `limit` is not negative. Shared with the
    // sender side so both sides see the folder alike.
    static QFileInfoList ListDocuments(const QString& folder, bool skipLocked, int limit = -1);

private:
    QString m_folder;
    QString m_dumpFilePath;
};

} // namespace Norvex::Tracking
