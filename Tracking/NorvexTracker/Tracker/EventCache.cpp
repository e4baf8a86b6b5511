#include "Tracking/NorvexTracker/Tracker/EventCache.h"

#include "Tracking/NorvexTracker/Tracker/FolderWatch.h"
#include "Tracking/NorvexTracker/Tracker/LockFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

constexpr char LockSuffix[] = ".lock";
constexpr char RejectedFolder[] = "rejected";

// Usage data and the hashed user id are the user's own business: nobody else may read them.
constexpr mode_t PrivateFileMode = 0600;
constexpr mode_t PrivateFolderMode = 0700;

// How long an event tries for the dump file's flock before it appends without it. Other
// appenders hold it for one write; the lock only lets a failed append be taken back out.
constexpr std::chrono::milliseconds DumpLockPatience{5};

// Whether the process's umask takes owner bits from 0600, so that new files need their mode
// set after creation; when it cannot be told, they always get it set.
bool UmaskTakesOwnerBits()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("Umask:")) {
            bool ok = false;
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            return !ok || (mask & PrivateFileMode) != 0;
        }
    }
    return true;
}

QString SystemError(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

// Creates `folder` and every missing parent, each 0700 whatever the umask; folders that
// exist keep their modes. 0, or the errno of the step that failed (ENOTDIR when a file is
// in the way).
int MakePrivateFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    for (int end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/')
            continue;
        if (path[end - 1] == '/')
            continue; // a doubled separator
        const QByteArray part = path.left(end);
        if (::mkdir(part.constData(), PrivateFolderMode) == 0) {
            ::chmod(part.constData(), PrivateFolderMode);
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

long CurrentThreadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

// "*.xml" as a directory listing with the default name filter matches it: any case, and no
// hidden names.
bool IsDocumentName(std::string_view name)
{
    const size_t length = name.size();
    if (length < 4 || name[0] == '.')
        return false;
    const char* extension = name.data() + length - 4;
    return extension[0] == '.' && (extension[1] | 0x20) == 'x' && (extension[2] | 0x20) == 'm'
        && (extension[3] | 0x20) == 'l';
}

// Regular files, and symbolic links to regular files; no directories, sockets or dangling
// links. The entry type saves a stat per entry on file systems that report it.
enum class FileKind
{
    Other,
    Regular,
    LinkToRegular,
};

template <typename Entry>
FileKind KindOf(int folderFd, const Entry& entry)
{
    if (entry.d_type == DT_REG)
        return FileKind::Regular;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return FileKind::Other;
    struct stat info;
    if (::fstatat(folderFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return FileKind::Other;
    if (!S_ISLNK(info.st_mode))
        return S_ISREG(info.st_mode) ? FileKind::Regular : FileKind::Other;
    if (::fstatat(folderFd, entry.d_name, &info, 0) != 0)
        return FileKind::Other;
    return S_ISREG(info.st_mode) ? FileKind::LinkToRegular : FileKind::Other;
}

template <typename Entry>
bool IsPlainFile(int folderFd, const Entry& entry)
{
    return KindOf(folderFd, entry) != FileKind::Other;
}

// Looked up relative to the open folder: no path walk, and lock files are rare, so this is
// mostly one cached negative lookup per document.
bool HasLockFileAt(int folderFd, const char* name)
{
    char lockName[NAME_MAX + sizeof LockSuffix];
    const size_t length = std::strlen(name);
    if (length + sizeof LockSuffix > sizeof lockName)
        return false; // the lock's name would be too long to exist
    std::memcpy(lockName, name, length);
    std::memcpy(lockName + length, LockSuffix, sizeof LockSuffix);
    struct stat info;
    return ::fstatat(folderFd, lockName, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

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
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return 0;
    const int folderFd = ::dirfd(dir);
    int taken = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsDocumentName(entry->d_name) || !IsPlainFile(folderFd, *entry))
            continue;
        if (skipLocked && HasLockFileAt(folderFd, entry->d_name))
            continue;
        take(entry->d_name);
        if (++taken == limit)
            break;
    }
    ::closedir(dir);
    return taken;
}

// Whether `name` is "<document>.lock" for a document name; `document` gets that name.
bool IsLockOfDocument(std::string_view name, std::string_view& document)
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
// every document counted is a regular file of its own, whose going shows in the folder (a
// link's target can go without that).
int CountUnlockedDocuments(const QString& folder, int wanted, bool& exact)
{
    exact = false;
    if (wanted <= 0)
        return 0;
    // Read with getdents64 itself: this runs on every event, and opendir adds a stat and a
    // buffer allocation of its own.
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return 0;
    exact = true;
    alignas(dirent64) char buffer[32768];
    ssize_t filled = 0;
    ssize_t next = 0;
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
    while (confirmed < wanted) {
        if (next >= filled) {
            filled = ::getdents64(folderFd, buffer, sizeof buffer);
            next = 0;
            if (filled <= 0)
                break;
        }
        const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + next);
        next += entry->d_reclen;
        const std::string_view name(entry->d_name);
        std::string_view document;
        if (!checkEach && IsLockOfDocument(name, document)) {
            locked.emplace(document);
            continue;
        }
        if (!IsDocumentName(name))
            continue;
        const FileKind kind = KindOf(folderFd, *entry);
        if (kind == FileKind::Other)
            continue;
        if (kind == FileKind::LinkToRegular)
            exact = false;
        if (checkEach) {
            confirmed += !HasLockFileAt(folderFd, entry->d_name);
            continue;
        }
        if (isLocked(name))
            continue;
        pending.append(name).push_back('\0');
        if (++pendingCount < wanted)
            continue;
        for (const char* at = pending.c_str(); at < pending.c_str() + pending.size(); at += std::strlen(at) + 1)
            confirmed += !isLocked(at) && !HasLockFileAt(folderFd, at);
        pending.clear();
        pendingCount = 0;
        checkEach = true;
    }
    ::close(folderFd);
    for (const char* at = pending.c_str(); at < pending.c_str() + pending.size(); at += std::strlen(at) + 1)
        confirmed += !isLocked(at);
    return std::min(confirmed, wanted);
}

// False with errno set when not everything could be written.
bool WriteAll(int fd, const QByteArray& data, EventCache::Writer writer)
{
    const char* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = writer(fd, next, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = EIO;
        if (written <= 0)
            return false;
        next += written;
        left -= written;
    }
    return true;
}

enum class Candidate
{
    Created,
    Taken,   // the name is in use; try the next one
    Unusable // the folder cannot take documents at all
};

// Takes the lock of `path` and then creates the document empty, so the document never
// exists without its lock while it is incomplete. On success `lock` holds the lock and `fd`
// the document open for writing; when the folder is unusable, `error` gets the errno.
Candidate TryCandidate(const QString& path, LockFileGuard& lock, int& fd, int& error)
{
    // The lock comes first even when the name turns out to be taken by a document: that
    // lock is ours and gone again at once, and the usual free name costs no extra look-up.
    LockFileGuard candidateLock = CreateLockFile(path);
    if (!candidateLock.IsLocked()) {
        error = candidateLock.Error();
        return error == EEXIST ? Candidate::Taken : Candidate::Unusable;
    }

    // Exclusive: an existing document (or anything else of that name) is never overwritten.
    fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PrivateFileMode);
    if (fd < 0) {
        error = errno;
        return error == EEXIST ? Candidate::Taken : Candidate::Unusable;
    }
    ::fchmod(fd, PrivateFileMode); // whatever the umask let through
    lock = std::move(candidateLock);
    return Candidate::Created;
}

// One name search at a time per process; the thread id in the name keeps processes and
// threads apart, the counter separates one thread's events of one millisecond.
std::mutex& NameLock()
{
    static std::mutex lock;
    return lock;
}

// "<folder>/<stamp>-<tid>", the part every name candidate of an event starts with.
// Concatenated rather than filled into a format, so a '%' in the folder stays text.
QString NameBase(const QString& folder, const QString& stamp)
{
    return folder + QDir::separator() + stamp + QLatin1Char('-') + QString::number(CurrentThreadId());
}

// "<base>.xml", then "<base>-1.xml", "<base>-2.xml", ...
QString CandidatePath(const QString& base, long counter)
{
    return QDir::toNativeSeparators(counter == 0 ? base + QStringLiteral(".xml")
                                                 : base + QLatin1Char('-') + QString::number(counter)
                                                       + QStringLiteral(".xml"));
}

enum class Published
{
    Done,       // the document stands complete under its name
    Lost,       // it could not be written; nothing of it is visible
    Unsupported // the file system cannot do it this way; nothing is visible
};

// Writes the document into an unnamed file of the folder and names it only once it is
// complete, so no reader can ever see it incomplete and it needs no lock file meanwhile; a
// process that dies while writing leaves nothing behind. The name is given exclusively: a
// document, anything else of that name or a lock file standing for it make the next name
// be tried. `error` gets the errno of what failed.
Published PublishDocument(const QString& folder, const QString& stamp, const QByteArray& document,
                          const std::unique_ptr<FolderWatch>& watch, EventCache::Writer writer, bool fixMode,
                          int& error)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, PrivateFileMode);
    if (fd < 0) {
        error = errno;
        return Published::Unsupported; // no unnamed files here, or no folder: the locked way decides
    }
    // Only when the umask took bits away: this runs for every event, and a mode change is
    // an inode update.
    if (fixMode)
        ::fchmod(fd, PrivateFileMode);
    if (!WriteAll(fd, document, writer)) {
        error = errno;
        ::close(fd);
        return Published::Lost;
    }
    // Linking through /proc needs no privilege, unlike linking the descriptor itself.
    char source[40];
    std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);

    Published result = Published::Unsupported;
    {
        const std::lock_guard<std::mutex> hold(NameLock());
        const QString base = NameBase(folder, stamp);
        for (long counter = 0;; ++counter) {
            const QByteArray path = QFile::encodeName(CandidatePath(base, counter));
            struct stat info;
            if (::lstat((path + LockSuffix).constData(), &info) == 0)
                continue; // someone holds this name
            if (::linkat(AT_FDCWD, source, AT_FDCWD, path.constData(), AT_SYMLINK_FOLLOW) == 0) {
                if (watch) // looked at under the name lock, like everything about the watch
                    watch->Expect(path.mid(path.lastIndexOf('/') + 1));
                result = Published::Done;
                break;
            }
            if (errno != EEXIST) {
                error = errno;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

// Chooses and creates a free document name; empty, with `error` set, when the folder takes
// no documents.
QString CreateDocument(const QString& folder, const QString& stamp, LockFileGuard& lock, int& fd, int& error)
{
    const std::lock_guard<std::mutex> hold(NameLock());

    lock.Release();
    fd = -1;
    const QString base = NameBase(folder, stamp);
    for (long counter = 0;; ++counter) {
        const QString path = CandidatePath(base, counter);
        switch (TryCandidate(path, lock, fd, error)) {
        case Candidate::Created:
            return path;
        case Candidate::Taken:
            continue;
        case Candidate::Unusable:
            return QString();
        }
    }
}

// Writes the document into the folder under a free name: unnamed first and named when
// complete, else under its lock. True when it stands there complete; otherwise nothing of it
// is visible and `error` says why.
bool StoreDocument(const QString& folder, const QString& stamp, const QByteArray& document,
                   const std::unique_ptr<FolderWatch>& watch, EventCache::Writer writer, bool fixMode, int& error)
{
    switch (PublishDocument(folder, stamp, document, watch, writer, fixMode, error)) {
    case Published::Done:
        return true;
    case Published::Lost:
        return false;
    case Published::Unsupported:
        break;
    }
    LockFileGuard lock;
    int fd = -1;
    const QString path = CreateDocument(folder, stamp, lock, fd, error);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, document, writer);
    if (!written)
        error = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed)
        error = errno;
    // A partial document would only be found unreadable and deleted later; removing it
    // while it is still locked means no reader ever sees it.
    if (!written || !closed)
        ::unlink(QFile::encodeName(path).constData());
    lock.Release();
    return written && closed;
}

// The dump file's own flock, tried for a few milliseconds: appenders hold it for one write.
// False when it stays held or the file system has no flock; the append goes ahead then.
bool LockDumpBriefly(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + DumpLockPatience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Appends the document in one O_APPEND write, so its bytes land whole after whatever other
// processes and threads appended, lock or no lock (local file systems serialise writes to
// one file). The flock of the dump file itself is taken when it comes quickly; holding it
// lets a document cut short by a full disk be taken back out before anyone appends after
// it. No "<dump>.lock" file is made or waited for: one left behind, or one a writer of an
// older version holds, never stops the copy. 0, or the errno of what failed.
int AppendToDump(const QString& dumpPath, const QByteArray& document, EventCache::Writer writer)
{
    const QByteArray path = QFile::encodeName(dumpPath);
    int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (const int made = MakePrivateFolder(QFileInfo(dumpPath).absolutePath()))
            return made;
        fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, PrivateFileMode);
        if (fd >= 0)
            ::fchmod(fd, PrivateFileMode);
        else if (errno == EEXIST) // another writer made it just now
            fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        return errno;
    const bool locked = LockDumpBriefly(fd);
    struct stat before;
    const bool sized = locked && ::fstat(fd, &before) == 0;
    int failure = 0;
    if (!WriteAll(fd, document, writer)) {
        failure = errno;
        // A document cut short would run into the next one; take the partial text back out.
        if (sized)
            static_cast<void>(::ftruncate(fd, before.st_size));
    }
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    return failure;
}

struct LimitCandidate
{
    qint64 stamp;
    QByteArray path;
};

// The time stamp a document's name starts with ("<ms>-<tid>..."); for a name without one, the
// file's modification time stands in.
qint64 StampOf(int folderFd, const char* name)
{
    qint64 stamp = 0;
    int digits = 0;
    for (const char* at = name; *at >= '0' && *at <= '9' && digits < 18; ++at, ++digits)
        stamp = stamp * 10 + (*at - '0');
    if (digits > 0 && name[digits] == '-')
        return stamp;
    struct stat info;
    if (::fstatat(folderFd, name, &info, 0) != 0)
        return 0;
    return static_cast<qint64>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Calls `seen(name, isLock)` for every document and every document lock of `folder`, in one
// read of its listing; false when the folder cannot be read.
template <typename Seen>
bool ForEachDocumentOrLock(int folderFd, Seen&& seen)
{
    if (::lseek(folderFd, 0, SEEK_SET) != 0)
        return false;
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t filled = ::getdents64(folderFd, buffer, sizeof buffer);
        if (filled <= 0)
            return filled == 0;
        for (ssize_t next = 0; next < filled;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + next);
            next += entry->d_reclen;
            const std::string_view name(entry->d_name);
            std::string_view document;
            if (IsLockOfDocument(name, document))
                seen(document, true);
            else if (IsDocumentName(name) && IsPlainFile(folderFd, *entry))
                seen(name, false);
        }
    }
}

// One folder's part in a trim: its documents, counted by a first read of the listing, and its
// locked ones, which a trim leaves alone.
struct LimitFolder
{
    QByteArray prefix;
    int fd = -1;
    int documents = 0;
    std::set<std::string, std::less<>> locked;

    explicit LimitFolder(const QString& folder)
        : prefix(QFile::encodeName(EventCache::PathPrefix(folder)))
        , fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd < 0)
            return;
        ForEachDocumentOrLock(fd, [this](std::string_view name, bool isLock) {
            if (isLock)
                locked.emplace(name);
            else
                ++documents;
        });
    }
    ~LimitFolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    LimitFolder(const LimitFolder&) = delete;
    LimitFolder& operator=(const LimitFolder&) = delete;

    // Adds the unlocked documents to `oldest`, a max-heap by (stamp, path) that keeps only the
    // `keep` oldest: a folder far past its limit holds many, and only those to delete are
    // worth holding (a host trims while it tracks, and must not grow by the listing).
    void GatherOldest(std::vector<LimitCandidate>& oldest, size_t keep) const
    {
        if (fd < 0 || keep == 0)
            return;
        const auto newer = [](const LimitCandidate& a, const LimitCandidate& b) {
            return a.stamp != b.stamp ? a.stamp < b.stamp : a.path < b.path;
        };
        ForEachDocumentOrLock(fd, [&](std::string_view name, bool isLock) {
            if (isLock || (!locked.empty() && locked.find(name) != locked.end()))
                return;
            const std::string copy(name);
            const qint64 stamp = StampOf(fd, copy.c_str());
            if (oldest.size() == keep && stamp > oldest.front().stamp)
                return; // younger than all kept, the usual case once the heap is full
            oldest.push_back({stamp, prefix + QByteArray(name.data(), static_cast<int>(name.size()))});
            std::push_heap(oldest.begin(), oldest.end(), newer);
            if (oldest.size() > keep) {
                std::pop_heap(oldest.begin(), oldest.end(), newer);
                oldest.pop_back();
            }
        });
    }
};

} // namespace

EventCache::EventCache(const NorvexSoftwareStatisticsInitParams& params)
    : m_folder(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QDir::separator()
               + params.productKey + QDir::separator() + params.productVersion)
    , m_limit(std::max(0, params.cacheLimit))
    , m_fixModes(UmaskTakesOwnerBits())
{
    // A folder that cannot be made shows as the first event's error.
    if (!QDir(m_folder).exists())
        MakePrivateFolder(m_folder);
}

EventCache::~EventCache() = default;

QString EventCache::MakeFileName(const QString& stamp, LockFileGuard& lock)
{
    int fd = -1;
    int error = 0;
    const QString path = CreateDocument(m_folder, stamp, lock, fd, error);
    if (fd >= 0)
        ::close(fd);
    return path;
}

bool EventCache::Store(QSharedPointer<TraceableEvent> event, QString* error, QString* dumpError)
{
    if (!event) {
        if (error)
            *error = QStringLiteral("there is no event");
        return false;
    }
    // Made once, before any lock is taken: the cache file and the dump copy carry the same text.
    const QByteArray document = event->ToXml().toUtf8();
    const QString stamp = event->GetTimeStamp();

    int failure = 0;
    bool stored = StoreDocument(m_folder, stamp, document, m_watch, m_writer, m_fixModes, failure);
    if (!stored && failure == ENOENT) {
        // Cache cleaners remove the folder while we run; the events after that are as
        // worth keeping as those before.
        failure = MakePrivateFolder(m_folder);
        if (failure == 0)
            stored = StoreDocument(m_folder, stamp, document, m_watch, m_writer, m_fixModes, failure);
    }
    if (stored)
        ++m_storedSinceLimitCheck;
    else if (error)
        *error = QStringLiteral("cannot write its document into ") + m_folder + QStringLiteral(": ")
            + SystemError(failure);

    if (!m_dumpFilePath.isEmpty()) {
        const int dumpFailure = AppendToDump(m_dumpFilePath, document, m_writer);
        if (dumpFailure != 0 && dumpError)
            *dumpError = QStringLiteral("cannot append its document to ") + m_dumpFilePath + QStringLiteral(": ")
                + SystemError(dumpFailure);
    }
    return stored;
}

QString EventCache::EnforceLimitWhenDue()
{
    const int interval = std::max(FullCount, m_limit / 10);
    if (m_limit <= 0 || m_storedSinceLimitCheck.load() < interval)
        return QString();
    m_storedSinceLimitCheck = 0;
    int found = 0;
    const int deleted = EnforceLimit(m_folder, m_limit, &found, 2 * interval);
    return deleted > 0 ? LimitMessage(m_folder, m_limit, found, deleted) : QString();
}

int EventCache::EnforceLimit(const QString& folder, int limit, int* found, int maxDeletions)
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

QString EventCache::LimitMessage(const QString& folder, int limit, int found, int deleted)
{
    return QStringLiteral("Cache folder ") + folder + QStringLiteral(" held ") + QString::number(found)
        + QStringLiteral(" documents, more than its limit of ") + QString::number(limit)
        + QStringLiteral(": deleted the ") + QString::number(deleted)
        + QStringLiteral(" oldest, which were never delivered");
}

void EventCache::SetWriterForTesting(Writer writer)
{
    m_writer = writer ? writer : &::write;
}

QFileInfoList EventCache::CachedFiles() const
{
    return ListDocuments(m_folder, true);
}

bool EventCache::IsFull() const
{
    // Under the name lock: no document of ours is created between looking and counting.
    const std::lock_guard<std::mutex> hold(NameLock());
    int created = 0;
    if (m_knownCount >= 0 && m_watch->IsQuiet(created)) {
        m_knownCount = std::min(FullCount, m_knownCount + created);
        return m_knownCount >= FullCount;
    }
    if (!m_watch)
        m_watch = std::make_unique<FolderWatch>(m_folder);
    // Changes from here on show in the watch, so none can slip in between.
    const bool watched = m_watch->Restart();
    bool exact = false;
    const int count = CountUnlockedDocuments(m_folder, FullCount, exact);
    m_knownCount = watched && exact ? count : -1;
    return count >= FullCount;
}

void EventCache::SetDumpFilePath(const QString& path)
{
    m_dumpFilePath = path;
}

QString EventCache::Folder() const
{
    return m_folder;
}

QFileInfoList EventCache::ListDocuments(const QString& folder, bool skipLocked, int limit)
{
    const QString prefix = PathPrefix(folder);
    QFileInfoList documents;
    ForEachDocument(folder, skipLocked, limit, [&](const char* name) {
        documents.append(QFileInfo(prefix + QFile::decodeName(name)));
    });
    return documents;
}

QStringList EventCache::ListUnlockedDocumentNames(const QString& folder)
{
    QStringList paths;
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return paths;
    // The document names back to back, each ended by a NUL, then filtered once the whole
    // listing, lock files included, has been seen.
    std::string names;
    std::set<std::string, std::less<>> locked;
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t filled = ::getdents64(folderFd, buffer, sizeof buffer);
        if (filled <= 0)
            break;
        for (ssize_t next = 0; next < filled;) {
            const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + next);
            next += entry->d_reclen;
            const std::string_view name(entry->d_name);
            std::string_view document;
            if (IsLockOfDocument(name, document))
                locked.emplace(document);
            else if (IsDocumentName(name) && IsPlainFile(folderFd, *entry))
                names.append(name).push_back('\0');
        }
    }
    ::close(folderFd);

    for (const char* at = names.c_str(); at < names.c_str() + names.size(); at += std::strlen(at) + 1) {
        if (locked.empty() || locked.find(std::string_view(at)) == locked.end())
            paths << QFile::decodeName(at);
    }
    return paths;
}

QString EventCache::PathPrefix(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace Norvex::Tracking
