#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include "NorvexCacheFolderConfig.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderReader_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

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

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

// The portable way: a hard link is never made over an existing name, and the path of the
// folder was checked to be no link just before.
bool MoveByLink(const QByteArray& source, const QString& into, const QByteArray& target)
{
    const QByteArray path = QFile::encodeName(CacheFolder::PathPrefix(into)) + target;
    if (::link(source.constData(), path.constData()) != 0)
        return false;
    ::unlink(source.constData());
    return true;
}

// Moves `from` to `name` in the folder `into`, unless that name is taken (errno EEXIST
// then), never through a link at `into`.
bool MoveWithoutReplacing(const QString& from, const QString& into, const QString& name)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(name);
#if NORVEX_CACHE_FOLDER_LINUX
    if (!FolderSystem::IsLinux())
        return MoveByLink(source, into, target);
    const int folder = ::open(QFile::encodeName(into).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    bool moved = false;
#if NORVEX_USE_RENAMEAT2
    moved = ::renameat2(AT_FDCWD, source.constData(), folder, target.constData(), RENAME_NOREPLACE) == 0;
    const bool tryLink = !moved && (errno == EINVAL || errno == ENOSYS);
#else
    const bool tryLink = true;
#endif
    if (tryLink) {
        // No renameat2, or a file system without its flag: a hard link is never made over an
        // existing name.
        moved = ::linkat(AT_FDCWD, source.constData(), folder, target.constData(), 0) == 0;
        if (moved)
            ::unlink(source.constData());
    }
    const int saved = errno;
    ::close(folder);
    errno = saved;
    return moved;
#else
    return MoveByLink(source, into, target);
#endif
}

// Where a document stands in the order documents were stored: a time later than now was
// taken before the clock was set back, so it comes before every time up to now.
struct StoredOrder
{
    bool beforeClockWentBack;
    qint64 stored;
    bool operator<(const StoredOrder& other) const
    {
        if (beforeClockWentBack != other.beforeClockWentBack)
            return beforeClockWentBack;
        return stored < other.stored;
    }
    bool operator>(const StoredOrder& other) const { return other < *this; }
};

struct LimitCandidate
{
    StoredOrder order;
    int folder; // which LimitFolder it is in
    QByteArray name;
};

qint64 NowNs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Stored first, and among documents stored in one tick of the file system's clock, by name:
// one thread's names of one millisecond differ by their counter, so the shorter name is the
// earlier one.
bool StoredEarlier(const LimitCandidate& a, const LimitCandidate& b)
{
    if (a.order < b.order || b.order < a.order)
        return a.order < b.order;
    if (a.name.size() != b.name.size())
        return a.name.size() < b.name.size();
    return a.name < b.name;
}

// One folder's part in a trim: its documents, counted by a first read of the listing, and its
// locked ones, which a trim leaves alone. Each read of the listing asks `pause` first, which
// may hold the read back (a trim beside tracking threads reads between their stores) or stop
// it: `stopped` then, and the count is void.
struct LimitFolder
{
    QString folder;
    bool followLink;
    const std::function<bool()>& pause;
    int documents = 0;
    bool stopped = false;
    int sincePause = 0;
    std::set<std::string, std::less<>> locked;

    LimitFolder(const QString& path, bool followLinkAtPath, const std::function<bool()>& pauseAt)
        : folder(path)
        , followLink(followLinkAtPath)
        , pause(pauseAt)
    {
        if (folder.isEmpty())
            return;
        FolderReader reader(folder, followLink);
        std::string_view name;
        while (GoOn() && reader.Next(name)) {
            std::string_view document;
            if (CacheFolder::IsLockOfDocument(name, document))
                locked.emplace(document);
            else if (CacheFolder::IsDocumentName(name) && reader.CurrentKind() != Kind::Other)
                ++documents;
        }
    }

    // Before the next entry: now and then a read of the listing comes with it (a read takes
    // some hundred entries), so `pause` is asked every so many.
    bool GoOn()
    {
        constexpr int EntriesPerPause = 64;
        if (pause && !stopped && ++sincePause >= EntriesPerPause) {
            sincePause = 0;
            stopped = !pause();
        }
        return !stopped;
    }

    // Adds the unlocked documents to `oldest`, a max-heap by stored order that keeps only the
    // `keep` stored first: a folder far past its limit holds many, and only those to delete
    // are worth holding.
    void GatherOldest(std::vector<LimitCandidate>& oldest, size_t keep, int index, qint64 now)
    {
        if (documents == 0 || keep == 0)
            return;
        FolderReader reader(folder, followLink);
        std::string_view name;
        sincePause = 0;
        while (GoOn() && reader.Next(name)) {
            if (!CacheFolder::IsDocumentName(name) || reader.CurrentKind() == Kind::Other)
                continue;
            if (!locked.empty() && locked.find(name) != locked.end())
                continue;
            const qint64 stored = reader.StoredNs(name.data());
            LimitCandidate candidate{{stored > now, stored}, index,
                                     QByteArray(name.data(), static_cast<int>(name.size()))};
            if (oldest.size() == keep && !StoredEarlier(candidate, oldest.front()))
                continue; // stored later than all kept, the usual case once the heap is full
            oldest.push_back(std::move(candidate));
            std::push_heap(oldest.begin(), oldest.end(), StoredEarlier);
            if (oldest.size() > keep) {
                std::pop_heap(oldest.begin(), oldest.end(), StoredEarlier);
                oldest.pop_back();
            }
        }
    }
};

// Deletes every document of `folder` that nobody holds, each taken under its lock first.
// Only regular files: a link named like a document points somewhere else, and that is not ours.
void PurgeFolder(const QString& folder, bool followLink, int& deleted, int& locked)
{
    if (folder.isEmpty())
        return;
    const QString prefix = CacheFolder::PathPrefix(folder);
    FolderReader reader(folder, followLink);
    std::vector<QByteArray> names;
    std::string_view name;
    while (reader.Next(name)) {
        if (CacheFolder::IsDocumentName(name) && reader.CurrentKind() == Kind::Regular && !reader.CurrentIsLink())
            names.emplace_back(name.data(), static_cast<int>(name.size()));
    }
    for (const QByteArray& document : names) {
        const QString path = prefix + QFile::decodeName(document);
        LockFileGuard lock = CreateLockFile(path);
        // A lock that a dead process left would otherwise keep its document for ever.
        if (!lock.IsLocked() && RemoveStaleLockFile(path))
            lock = CreateLockFile(path);
        if (!lock.IsLocked()) {
            ++locked;
            continue;
        }
        if (reader.Remove(document.constData()))
            ++deleted;
        lock.Release();
    }
}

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

int CacheFolder::EnforceLimit(const QString& folder, int limit, int* found, int maxDeletions,
                              const std::function<bool()>& pause, const std::function<void()>& beforeDeleting)
{
    if (found)
        *found = 0;
    if (limit <= 0)
        return 0;
    LimitFolder folders[] = {{folder, true, pause}, {RejectedSubFolder(folder), false, pause}};
    if (folders[0].stopped || folders[1].stopped)
        return 0;
    const int count = folders[0].documents + folders[1].documents;
    if (found)
        *found = count;
    if (count <= limit)
        return 0;

    const int excess = maxDeletions >= 0 ? std::min(count - limit, maxDeletions) : count - limit;
    std::vector<LimitCandidate> candidates;
    candidates.reserve(static_cast<size_t>(excess) + 1);
    const qint64 now = NowNs();
    for (int index = 0; index < 2; ++index) {
        folders[index].GatherOldest(candidates, static_cast<size_t>(excess), index, now);
        if (folders[index].stopped)
            return 0;
    }
    std::sort(candidates.begin(), candidates.end(), StoredEarlier);
    // Deleted relative to the folders read: a "rejected" replaced by a link meanwhile is not
    // followed.
    const FolderReader cacheReader(folders[0].folder, true);
    const FolderReader rejectedReader(folders[1].folder, false);
    const FolderReader* const readers[] = {&cacheReader, &rejectedReader};
    int deleted = 0;
    if (beforeDeleting && !candidates.empty())
        beforeDeleting();
    for (const LimitCandidate& candidate : candidates) {
        if (deleted == excess)
            break;
        // Taken like a sender takes a document: one that anybody holds is left alone.
        const QString path = PathPrefix(folders[candidate.folder].folder) + QFile::decodeName(candidate.name);
        LockFileGuard lock = CreateLockFile(path);
        if (!lock.IsLocked())
            continue;
        if (readers[candidate.folder]->Remove(candidate.name.constData()))
            ++deleted;
        lock.Release();
        if (pause && !pause())
            break;
    }
    if (deleted > 0)
        LOG(ERROR) << LimitMessage(folder, limit, count, deleted).toUtf8().constData();
    return deleted;
}

void CacheFolder::Purge(const QString& folder, int& deleted, int& locked)
{
    deleted = 0;
    locked = 0;
    PurgeFolder(folder, true, deleted, locked);
    PurgeFolder(RejectedSubFolder(folder), false, deleted, locked);
}

QString CacheFolder::RejectedSubFolder(const QString& folder)
{
    const QString rejected = PathPrefix(folder) + QLatin1String(RejectedFolder);
    const QFileInfo info(rejected);
    return info.isDir() && !info.isSymLink() ? rejected : QString();
}

bool CacheFolder::WriteRecord(const QString& folder, const char* name, const QByteArray& bytes, QString* error)
{
    const QByteArray path = QFile::encodeName(PathPrefix(folder) + QLatin1String(name));
    // Our own temporary name: one left by an earlier process of the same id is no one's.
    const QByteArray temporary = path + ".tmp" + QByteArray::number(static_cast<qint64>(::getpid()));
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PrivateFileMode);
    bool ok = fd >= 0;
    int failure = errno;
    if (ok) {
        ::fchmod(fd, PrivateFileMode); // whatever the umask let through
        ok = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
        failure = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            failure = errno;
        }
        if (ok && ::rename(temporary.constData(), path.constData()) != 0) {
            ok = false;
            failure = errno;
        }
        if (!ok)
            ::unlink(temporary.constData());
    }
    if (!ok && error)
        *error = QString::fromLocal8Bit(std::strerror(failure));
    return ok;
}

int CacheFolder::OpenDocument(const QByteArray& path)
{
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
#ifdef O_NOATIME
    // A document is read once and then deleted: recording that it was read would cost a
    // journalled write of its inode for every document. Only its owner may ask for that.
    const int fd = ::open(path.constData(), flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
#endif
    return ::open(path.constData(), flags);
}

int CacheFolder::ReadRecord(const QString& folder, const char* name, int maxBytes, QByteArray& bytes)
{
    const QByteArray path = QFile::encodeName(PathPrefix(folder) + QLatin1String(name));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno;
    int result = 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        result = errno;
    } else if (!S_ISREG(status.st_mode) || status.st_size > maxBytes) {
        result = EINVAL;
    } else {
        // One more than allowed, so a record that grew since is told too.
        bytes.resize(maxBytes + 1);
        const ssize_t length = ::read(fd, bytes.data(), static_cast<size_t>(bytes.size()));
        if (length < 0)
            result = errno;
        else if (length > maxBytes)
            result = EINVAL;
        else
            bytes.resize(static_cast<int>(length));
    }
    ::close(fd);
    if (result != 0)
        bytes.clear();
    return result;
}

int CacheFolder::MakePrivateFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    for (int end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/')
            continue;
        if (path[end - 1] == '/')
            continue; // a doubled separator
        const QByteArray part = path.left(end);
        if (::mkdir(part.constData(), PrivateFolderMode) == 0) {
            ::chmod(part.constData(), PrivateFolderMode); // whatever the umask let through
            continue;
        }
        if (errno != EEXIST)
            return errno;
    }
    struct stat info;
    if (::stat(path.constData(), &info) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

bool CacheFolder::SetAside(const QString& folder, const QString& path, QString& target)
{
    const QString rejectedPath = PathPrefix(folder) + QLatin1String(RejectedFolder);
    const QByteArray rejected = QFile::encodeName(rejectedPath);
    if (::mkdir(rejected.constData(), PrivateFolderMode) == 0)
        ::chmod(rejected.constData(), PrivateFolderMode);
    // Only a real folder of ours: a link there could move documents anywhere.
    if (RejectedSubFolder(folder).isEmpty()) {
        errno = ENOTDIR;
        return false;
    }
    const QString name = QFileInfo(path).fileName();
    const QString base = name.endsWith(QLatin1String(".xml")) ? name.chopped(4) : name;
    // Names are unique in the cache folder; a clash only with one set aside earlier.
    for (int counter = 0; counter < 100; ++counter) {
        const QString candidate = counter == 0 ? name : QStringLiteral("%1-%2.xml").arg(base).arg(counter);
        if (MoveWithoutReplacing(path, rejectedPath, candidate)) {
            target = PathPrefix(rejectedPath) + candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

QStringList CacheFolder::LockedDocumentNames(const QString& folder)
{
    QStringList names;
    FolderReader reader(folder);
    std::string_view name;
    while (reader.Next(name)) {
        std::string_view document;
        if (IsLockOfDocument(name, document))
            names << QFile::decodeName(QByteArray(document.data(), static_cast<int>(document.size())));
    }
    return names;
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

QStringList CacheFolder::ListUnlockedDocumentNames(const QString& folder, QStringList* blocked)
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
        if (IsLockOfDocument(name, document)) {
            locked.emplace(document);
            if (blocked && (reader.CurrentKind() != Kind::Regular || reader.CurrentIsLink()))
                *blocked << QFile::decodeName(QByteArray(document.data(), static_cast<int>(document.size())));
        } else if (IsDocumentName(name) && reader.CurrentKind() != Kind::Other) {
            names.append(name).push_back('\0');
        }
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
