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
    static QStringList ListUnlockedDocumentNames(const QString& folder);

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

    // Deletes the oldest documents (by the time stamp their names start with) of `folder` and
    // of its "rejected" sub-folder until together they hold at most `limit`; 0 means no limit.
    // A locked document is never deleted: each is taken under its own lock first. Logs one
    // line through glog when it deleted any; returns how many. `found` gets how many
    // documents there were; `maxDeletions`, when not negative, caps the deletions.
    static int EnforceLimit(const QString& folder, int limit, int* found = nullptr, int maxDeletions = -1);
    // The line EnforceLimit logs.
    static QString LimitMessage(const QString& folder, int limit, int found, int deleted);

    // `folder` with the separator the listings put before a file name.
    static QString PathPrefix(const QString& folder);
};

} // namespace Norvex::Tracking
