#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QFileInfoList>
#include <QString>
#include <QStringList>

#include <functional>
#include <string_view>

#include <sys/types.h>

namespace Norvex::Tracking {

// How both sides read a cache folder: which names are documents, what "locked" means
// ("<document>.lock" exists), and how the folder is kept within its limit. The host and the
// sender must see a folder alike, so neither keeps a lister of its own.
class CacheFolder
{
public:
    // The sub-folder where documents that can never be delivered are kept.
    static constexpr char RejectedFolder[] = "rejected";
    static constexpr char LockSuffix[] = ".lock";
    // Usage data and the hashed user id are the user's own business: whatever the umask,
    // nobody else may read the folders, the documents, the locks or the sender's log.
    static constexpr mode_t PrivateFileMode = 0600;
    static constexpr mode_t PrivateFolderMode = 0700;

    // Creates `folder` and every missing parent, each PrivateFolderMode whatever the umask;
    // folders that exist keep their modes. 0, or the errno of the step that failed (ENOTDIR
    // when a file is in the way).
    static int MakePrivateFolder(const QString& folder);

    // "<folder>/rejected" when it is a real folder (a link there, wherever it points, would
    // lead trims, purges and set-asides out of the cache folder); empty otherwise.
    static QString RejectedSubFolder(const QString& folder);

    // Moves the document at `path`, whose lock the caller holds, into the rejected sub-folder
    // (made when missing), never replacing a file there and never through a link; `target`
    // gets where it went. False, with errno set, when it cannot be moved.
    static bool SetAside(const QString& folder, const QString& path, QString& target);

    // The names of the documents of `folder` whose lock file stands, whether or not the
    // document itself does (a cleaner's listing).
    static QStringList LockedDocumentNames(const QString& folder);

    // The "*.xml" plain files of `folder` (any case, no hidden names, links to files count;
    // not recursive) in file-system order, without the locked ones when `skipLocked`, at
    // most `limit` of them when `limit` is not negative. A document's lock is looked up after
    // the document was seen, so one still being written is never listed as unlocked.
    static QFileInfoList ListDocuments(const QString& folder, bool skipLocked, int limit = -1);

    // The file names of the unlocked documents of `folder`, as ListDocuments(folder, true)
    // lists them, but from one read of the folder: a lock counts wherever it comes in the
    // listing, so no look-up is made per document. A lock that appears after its place in the
    // listing was read is missed, which suits a taker that locks each document exclusively
    // anyway before it reads it (the sender); the host's listings keep the look-up.
    // `blocked`, when given, gets the names of documents whose lock name is taken by
    // something that is no lock (a folder, a link, a pipe), which no owner will ever release.
    static QStringList ListUnlockedDocumentNames(const QString& folder, QStringList* blocked = nullptr);

    // At least `wanted` unlocked documents? The count, up to `wanted`, reading no further.
    // A document created meanwhile may be counted a moment early, which is fine for a count.
    // `exact` tells whether the count can be carried on by watching the folder: every
    // document counted is a regular file of its own, whose going shows in the folder, and no
    // document's name is a link, whose target can change unseen.
    static int CountUnlockedDocuments(const QString& folder, int wanted, bool& exact);

    // The names a census of `folder` starts from, from one read of its listing: `take` gets
    // the name of each document that is a regular file and of each lock of a document's name
    // (of whatever kind, as any entry of that name locks). False when the folder cannot be
    // read, more than `maxNames` such names come, or a document's name is a link, which can
    // come to count or cease to with no change to the folder; what `take` got is void then.
    static bool ListDocumentsAndLocks(const QString& folder, int maxNames,
                                      const std::function<void(std::string_view name)>& take);

    // Whether `name` is a document's: "*.xml" in any case, and not hidden.
    static bool IsDocumentName(std::string_view name);
    // Whether `name` is "<document>.lock" for a document's name; `document` gets that name.
    static bool IsLockOfDocument(std::string_view name, std::string_view& document);

    // Deletes the documents stored first in `folder` and in its "rejected" sub-folder until
    // together they hold at most `limit`; 0 means no limit. The order they were stored in is
    // read from each file's own creation time (birth time where the file system keeps one,
    // which a move into "rejected" keeps, else its change time), which no process can set;
    // a time later than now was taken before the clock went back, so it counts as older than
    // every time up to now. The time stamps in names say when events happened, by a clock
    // that may have been wrong, and are not used.
    // A locked document is never deleted: each is taken under its own lock first. Logs one
    // line through glog when it deleted any; returns how many. `found` gets how many
    // documents there were; `maxDeletions`, when not negative, caps the deletions.
    // `pause`, when given, is called before each entry of the listings is read and after each
    // deletion: a trim that runs beside tracking threads paces itself through it, and stops
    // when it returns false (having deleted nothing, when it stops while reading).
    // `beforeDeleting`, when given, is called once before the first deletion.
    static int EnforceLimit(const QString& folder, int limit, int* found = nullptr, int maxDeletions = -1,
                            const std::function<bool()>& pause = {}, const std::function<void()>& beforeDeleting = {});
    // Deletes every document of `folder` and of its "rejected" sub-folder that nobody holds
    // (what a revocation of consent leaves): each is locked exclusively first, so a document
    // being written or delivered is left to its owner; a lock whose owner has ended is
    // cleared first. Only regular files are touched and links are never followed. `deleted`
    // and `locked` receive the counts.
    static void Purge(const QString& folder, int& deleted, int& locked);
    // The line EnforceLimit logs.
    static QString LimitMessage(const QString& folder, int limit, int found, int deleted);

    // `folder` with the separator the listings put before a file name.
    static QString PathPrefix(const QString& folder);

    // Opens the document `path` for reading as its readers do: never through a link, never
    // waiting on a pipe, and without recording the read where the file system would journal
    // that. A descriptor, or -1 with errno set.
    static int OpenDocument(const QByteArray& path);

    // The folder's small records that host and senders share (the consent marker, a server's
    // wait). Written to a private temporary name with PrivateFileMode, whatever the umask, and
    // renamed over the record, so a reader sees the old record or the new one; a link at the
    // name is replaced, never followed. False when the file system refused; the reason is in
    // `error`.
    static bool WriteRecord(const QString& folder, const char* name, const QByteArray& bytes, QString* error);
    // Reads the record `name` of `folder` into `bytes`, never through a link nor waiting on a
    // pipe: 0 when it was read, ENOENT when there is none, another errno when what stands there
    // is no record (not a regular file, or longer than `maxBytes`) or cannot be read.
    static int ReadRecord(const QString& folder, const char* name, int maxBytes, QByteArray& bytes);
};

} // namespace Norvex::Tracking
