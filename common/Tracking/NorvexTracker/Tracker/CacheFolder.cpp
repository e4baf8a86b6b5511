#include "Tracking/NorvexTracker/Tracker/CacheFolder_p.h"

#include "Tracking/NorvexTracker/Tracker/FolderReader_p.h"
#include "Tracking/NorvexTracker/Tracker/LockFile_p.h"

#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace Norvex::Tracking {

namespace {

using Kind = FolderReader::Kind;

// Calls `take(name)` for each document of `folder` in file-system order and stops after
// `limit` of them (no limit when negative); returns how many were taken. The lock of a
// document is checked after the document was seen, so a document that is still being written
// (its lock is made before it) is never taken as unlocked. Stopping early also stops reading
// the folder, which keeps the cost independent of the backlog.
template <typename Take>
int ForEachDocument(const QString& folder, bool skipLocked, int limit, Take&& take)
{
    if (limit == 0)
        return 0;
    FolderReader reader(folder);
    int taken = 0;
    std::string_view name;
    while (reader.Next(name)) {
        if (!CacheFolder::IsDocumentName(name) || reader.CurrentKind() == Kind::Other)
            continue;
        if (skipLocked && reader.HasLockFile(name.data()))
            continue;
        take(name.data());
        if (++taken == limit)
            break;
    }
    return taken;
}

struct LimitCandidate
{
    qint64 stamp;
    QByteArray path;
};

// The time stamp a document's name starts with ("<ms>-<tid>..."); for a name without one, the
// file's modification time stands in.
qint64 StampOf(const FolderReader& reader, const char* name)
{
    qint64 stamp = 0;
    int digits = 0;
    for (const char* at = name; *at >= '0' && *at <= '9' && digits < 18; ++at, ++digits)
        stamp = stamp * 10 + (*at - '0');
    if (digits > 0 && name[digits] == '-')
        return stamp;
    return reader.ModifiedMs(name);
}

// One folder's part in a trim: its documents, counted by a first read of the listing, and its
// locked ones, which a trim leaves alone.
struct LimitFolder
{
    QString folder;
    QByteArray prefix;
    int documents = 0;
    std::set<std::string, std::less<>> locked;

    explicit LimitFolder(const QString& path)
        : folder(path)
        , prefix(QFile::encodeName(CacheFolder::PathPrefix(path)))
    {
        FolderReader reader(folder);
        std::string_view name;
        while (reader.Next(name)) {
            std::string_view document;
            if (CacheFolder::IsLockOfDocument(name, document))
                locked.emplace(document);
            else if (CacheFolder::IsDocumentName(name) && reader.CurrentKind() != Kind::Other)
                ++documents;
        }
    }

    // Adds the unlocked documents to `oldest`, a max-heap by (stamp, path) that keeps only the
    // `keep` oldest: a folder far past its limit holds many, and only those to delete are
    // worth holding (a host trims while it tracks, and must not grow by the listing).
    void GatherOldest(std::vector<LimitCandidate>& oldest, size_t keep) const
    {
        if (documents == 0 || keep == 0)
            return;
        const auto newer = [](const LimitCandidate& a, const LimitCandidate& b) {
            return a.stamp != b.stamp ? a.stamp < b.stamp : a.path < b.path;
        };
        FolderReader reader(folder);
        std::string_view name;
        while (reader.Next(name)) {
            if (!CacheFolder::IsDocumentName(name) || reader.CurrentKind() == Kind::Other)
                continue;
            if (!locked.empty() && locked.find(name) != locked.end())
                continue;
            const qint64 stamp = StampOf(reader, name.data());
            if (oldest.size() == keep && stamp > oldest.front().stamp)
                continue; // younger than all kept, the usual case once the heap is full
            oldest.push_back({stamp, prefix + QByteArray(name.data(), static_cast<int>(name.size()))});
            std::push_heap(oldest.begin(), oldest.end(), newer);
            if (oldest.size() > keep) {
                std::pop_heap(oldest.begin(), oldest.end(), newer);
                oldest.pop_back();
            }
        }
    }
};

} // namespace

// "*.xml" as a directory listing with the default name filter matches it: any case, and no
// hidden names.
bool CacheFolder::IsDocumentName(std::string_view name)
{
    const size_t length = name.size();
    if (length < 4 || name[0] == '.')
        return false;
    const char* extension = name.data() + length - 4;
    return extension[0] == '.' && (extension[1] | 0x20) == 'x' && (extension[2] | 0x20) == 'm'
        && (extension[3] | 0x20) == 'l';
}

bool CacheFolder::IsLockOfDocument(std::string_view name, std::string_view& document)
{
    constexpr size_t suffix = sizeof LockSuffix - 1;
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, LockSuffix) != 0)
        return false;
    document = name.substr(0, name.size() - suffix);
    return IsDocumentName(document);
}

// At least `wanted` unlocked documents in `folder`? Runs on every event in lazy mode, so a
// small folder costs one read of its listing and no per-document look-up: the lock files are
// in that listing too. Only once `wanted` documents without a lock in view are collected are
// their locks looked up one by one (a lock may come later in the listing), and from there on
// each further document is checked as it comes; either way reading stops at `wanted`.
// A document created while the listing is read may have its lock missed, so it can be
// counted a moment early; that is fine for a count, while ForEachDocument never does it.
// The count, up to `wanted`. `exact` tells whether it can be carried on by watching the folder:
// every document counted is a regular file of its own, whose going shows in the folder, and no
// name of a document is a link (a link's target can come or go without that).
int CacheFolder::CountUnlockedDocuments(const QString& folder, int wanted, bool& exact)
{
    exact = false;
    if (wanted <= 0)
        return 0;
    FolderReader reader(folder);
    if (!reader.IsOpen())
        return 0;
    exact = true;
    // The pending names back to back, each ended by a NUL: one allocation instead of one per
    // document. Lock files are few, and looked up without copying the name.
    std::string pending;
    pending.reserve(4096);
    int pendingCount = 0;
    std::set<std::string, std::less<>> locked;
    const auto isLocked = [&locked](std::string_view name) {
        return !locked.empty() && locked.find(name) != locked.end();
    };
    int confirmed = 0;
    bool checkEach = false;
    std::string_view name;
    while (confirmed < wanted && reader.Next(name)) {
        std::string_view document;
        if (!checkEach && IsLockOfDocument(name, document)) {
            locked.emplace(document);
            continue;
        }
        if (!IsDocumentName(name))
            continue;
        const Kind kind = reader.CurrentKind();
        // A link counts as its target is: one that points nowhere, or to a folder, may
        // come to count with no change to this folder.
        if (kind == Kind::LinkToRegular || (kind == Kind::Other && reader.CurrentIsLink()))
            exact = false;
        if (kind == Kind::Other)
            continue;
        if (checkEach) {
            confirmed += !reader.HasLockFile(name.data());
            continue;
        }
        if (isLocked(name))
            continue;
        pending.append(name).push_back('\0');
        if (++pendingCount < wanted)
            continue;
        for (const char* at = pending.c_str(); at < pending.c_str() + pending.size(); at += std::strlen(at) + 1)
            confirmed += !isLocked(at) && !reader.HasLockFile(at);
        pending.clear();
        pendingCount = 0;
        checkEach = true;
    }
    for (const char* at = pending.c_str(); at < pending.c_str() + pending.size(); at += std::strlen(at) + 1)
        confirmed += !isLocked(at);
    return std::min(confirmed, wanted);
}

bool CacheFolder::ListDocumentsAndLocks(const QString& folder, int maxNames,
                                        const std::function<void(std::string_view name)>& take)
{
    FolderReader reader(folder);
    if (!reader.IsOpen())
        return false;
    int names = 0;
    std::string_view name;
    while (reader.Next(name)) {
        std::string_view document;
        // A lock counts whatever its kind: any entry of that name leaves its document alone.
        if (!IsLockOfDocument(name, document)) {
            if (!IsDocumentName(name))
                continue;
            const Kind kind = reader.CurrentKind();
            if (kind == Kind::LinkToRegular || (kind == Kind::Other && reader.CurrentIsLink()))
                return false;
            if (kind == Kind::Other)
                continue;
        }
        if (++names > maxNames)
            return false;
        take(name);
    }
    return true;
}

int CacheFolder::EnforceLimit(const QString& folder, int limit, int* found, int maxDeletions)
{
    if (found)
        *found = 0;
    if (limit <= 0)
        return 0;
    const LimitFolder cache(folder);
    const LimitFolder rejected(PathPrefix(folder) + QLatin1String(RejectedFolder));
    const int count = cache.documents + rejected.documents;
    if (found)
        *found = count;
    if (count <= limit)
        return 0;

    const int excess = maxDeletions >= 0 ? std::min(count - limit, maxDeletions) : count - limit;
    std::vector<LimitCandidate> candidates;
    candidates.reserve(static_cast<size_t>(excess) + 1);
    cache.GatherOldest(candidates, static_cast<size_t>(excess));
    rejected.GatherOldest(candidates, static_cast<size_t>(excess));
    // Oldest first; among documents of one millisecond, by name.
    std::sort(candidates.begin(), candidates.end(), [](const LimitCandidate& a, const LimitCandidate& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.path < b.path;
    });
    int deleted = 0;
    for (const LimitCandidate& candidate : candidates) {
        if (deleted == excess)
            break;
        // Taken like a sender takes a document: one that anybody holds is left alone.
        const QString path = QFile::decodeName(candidate.path);
        LockFileGuard lock = CreateLockFile(path);
        if (!lock.IsLocked())
            continue;
        if (::unlink(candidate.path.constData()) == 0)
            ++deleted;
        lock.Release();
    }
    if (deleted > 0)
        LOG(ERROR) << LimitMessage(folder, limit, count, deleted).toUtf8().constData();
    return deleted;
}

QString CacheFolder::LimitMessage(const QString& folder, int limit, int found, int deleted)
{
    return QStringLiteral("Cache folder ") + folder + QStringLiteral(" held ") + QString::number(found)
        + QStringLiteral(" documents, more than its limit of ") + QString::number(limit)
        + QStringLiteral(": deleted the ") + QString::number(deleted)
        + QStringLiteral(" oldest, which were never delivered");
}

QFileInfoList CacheFolder::ListDocuments(const QString& folder, bool skipLocked, int limit)
{
    const QString prefix = PathPrefix(folder);
    QFileInfoList documents;
    ForEachDocument(folder, skipLocked, limit, [&](const char* name) {
        documents.append(QFileInfo(prefix + QFile::decodeName(name)));
    });
    return documents;
}

QStringList CacheFolder::ListUnlockedDocumentNames(const QString& folder)
{
    QStringList paths;
    FolderReader reader(folder);
    if (!reader.IsOpen())
        return paths;
    // The document names back to back, each ended by a NUL, then filtered once the whole
    // listing, lock files included, has been seen.
    std::string names;
    std::set<std::string, std::less<>> locked;
    std::string_view name;
    while (reader.Next(name)) {
        std::string_view document;
        if (IsLockOfDocument(name, document))
            locked.emplace(document);
        else if (IsDocumentName(name) && reader.CurrentKind() != Kind::Other)
            names.append(name).push_back('\0');
    }

    for (const char* at = names.c_str(); at < names.c_str() + names.size(); at += std::strlen(at) + 1) {
        if (locked.empty() || locked.find(std::string_view(at)) == locked.end())
            paths << QFile::decodeName(at);
    }
    return paths;
}

QString CacheFolder::PathPrefix(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace Norvex::Tracking
