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
#include "Tracking/NorvexTracker/Tracker/DocumentReader_p.h"
#include "Tracking/NorvexTracker/Tracker/EventIdentity_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QByteArrayList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>

#include <vector>

namespace Norvex::Tracking {

class PassedOver;

// Fills packages from the documents of one cache folder: takes each document's lock, reads it,
// names its event, and stops below the size limit. What cannot go (unparsable, too large,
// blocked) is dealt with here and passed over for the rest of the run.
class PackageFiller
{
public:
    // Packages stay below this many bytes of UTF-8 document text; a single larger document
    // travels alone.
    static constexpr int PackageLimit = 50176;
    // At most this many documents go in one package, so that their ids fit in one request
    // header line of a few KiB (servers refuse longer ones).
    static constexpr int MaxPackageEvents = 200;
    // A document larger than this is not read: it is set aside unread, so that one huge
    // document cannot exhaust the sender's memory.
    static constexpr qint64 MaxDocumentBytes = 16 * 1024 * 1024;

    // A package with its files and their locks, read but not yet handed on.
    struct Package
    {
        QString text;
        QStringList files;
        std::vector<LockFileGuard> locks;
        QByteArrayList ids; // the events' ids, in the package's order
        int bytes = 0;      // the UTF-8 size of `text`
    };

    // One document taken for a package: locked, read, its text as sent and its event's id.
    struct Document
    {
        QString path;
        LockFileGuard lock;
        QString text;
        QByteArray id;
        int bytes = 0; // the UTF-8 size of `text`
    };

    explicit PackageFiller(PassedOver& passedOver);

    // Works on `folder` from now on.
    void Attach(const QString& folder);

    // Fills `package` from `files` (each `prefix` + entry) from index `next`; `next` ends at the
    // first entry not yet dealt with (the one that closed the package, or the end). True when
    // it holds a package.
    bool Fill(const QStringList& files, const QString& prefix, int& next, Package& package);
    // Takes the document `path` of the listing: its lock, then its text. False when it cannot
    // go in a package (held by someone, passed over, unreadable; dealt with here). Safe to
    // call from several threads at once for different documents.
    bool Take(const QString& path, Document& document);
    // Adds `document` to `package`; false, leaving both alone, when it would bring the package
    // to the limit (a first document always fits).
    static bool Add(Package& package, Document& document);
    // Whether `package` takes no further document.
    static bool IsFull(const Package& package);

    // `package` of the one document `path`, which the run may have passed over before; true when
    // it could be taken and read.
    bool FillSingle(const QString& path, Package& package);

    // Reads one document. An unparsable one is deleted when `lock` holds the document's lock
    // or the lock can be taken into it now; one that another process holds is left alone.
    // Only a regular file is read, never through a symbolic link; one above MaxDocumentBytes
    // is set aside unread when `lock` holds its lock.
    QSharedPointer<TraceableEvent> ReadEvent(const QString& path, LockFileGuard& lock);

    // Moves a document whose lock `lock` holds into the rejected sub-folder, logging why;
    // releases the lock. False (the document stays, not tried again by this run) when it
    // cannot be moved.
    bool SetAside(const QString& path, LockFileGuard& lock, const char* why);

    // Leaves a document whose lock name something that is no lock has taken for the rest of
    // the run, telling it once.
    void PassOverBlocked(const QString& path);

    // How many documents of the run could not be locked because the process or the system
    // had no file descriptor, or the file system no room for a lock file, left; kept for a
    // later run, so the run did not deliver them all.
    int LocksNotMade() const { return m_locksNotMade.load(); }

private:
    // The document of `path`, whose lock `lock` holds, as sent; empty when it cannot go.
    QString TextOf(const QString& path, LockFileGuard& lock);
    // Deals with a document that could not be read (see ReadEvent); true when it was read.
    bool Accept(const QString& path, LockFileGuard& lock, const DocumentReader::Result& read);
    QByteArray EventId(const QString& path, const QString& document) const;

    PassedOver& m_passedOver;
    QString m_cacheFolder;
    EventIdentity m_identity{QString()};
    std::atomic<int> m_locksNotMade{0};
};

} // namespace Norvex::Tracking
