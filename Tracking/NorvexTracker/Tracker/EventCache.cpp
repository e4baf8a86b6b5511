#include "Tracking/NorvexTracker/Tracker/EventCache.h"

#include "Tracking/NorvexTracker/Tracker/FolderWatch.h"
#include "Tracking/NorvexTracker/Tracker/LockFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

constexpr char LockSuffix[] = ".lock";

// How long an event waits for a dump file that another writer is appending to before its
// dump copy is given up. Appending one document takes far less than this.
constexpr std::chrono::milliseconds DumpLockPatience{1000};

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

bool WriteAll(int fd, const QByteArray& data)
{
    const char* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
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
// the document open for writing.
Candidate TryCandidate(const QString& path, LockFileGuard& lock, int& fd)
{
    // The lock comes first even when the name turns out to be taken by a document: that
    // lock is ours and gone again at once, and the usual free name costs no extra look-up.
    LockFileGuard candidateLock = CreateLockFile(path);
    if (!candidateLock.IsLocked())
        return HasLockFile(path) ? Candidate::Taken : Candidate::Unusable;

    // Exclusive: an existing document (or anything else of that name) is never overwritten.
    fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? Candidate::Taken : Candidate::Unusable;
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
// be tried.
Published PublishDocument(const QString& folder, const QString& stamp, const QByteArray& document,
                          const std::unique_ptr<FolderWatch>& watch)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return Published::Unsupported; // no unnamed files here, or no folder: the locked way decides
    if (!WriteAll(fd, document)) {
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
            if (errno != EEXIST)
                break;
        }
    }
    ::close(fd);
    return result;
}

// Chooses and creates a free document name; empty when the folder takes no documents.
QString CreateDocument(const QString& folder, const QString& stamp, LockFileGuard& lock, int& fd)
{
    const std::lock_guard<std::mutex> hold(NameLock());

    lock.Release();
    fd = -1;
    const QString base = NameBase(folder, stamp);
    for (long counter = 0;; ++counter) {
        const QString path = CandidatePath(base, counter);
        switch (TryCandidate(path, lock, fd)) {
        case Candidate::Created:
            return path;
        case Candidate::Taken:
            continue;
        case Candidate::Unusable:
            return QString();
        }
    }
}

// The dump file may be shared with other processes, each appending under the dump file's
// lock. Waits a little for a live writer, clears the lock of a dead one, and gives up when
// the lock cannot be made at all or stays held.
LockFileGuard LockDumpFile(const QString& path)
{
    const auto deadline = std::chrono::steady_clock::now() + DumpLockPatience;
    std::chrono::milliseconds pause{1};
    int vanished = 0;
    for (;;) {
        LockFileGuard lock = CreateLockFile(path);
        if (lock.IsLocked())
            return lock;
        if (!HasLockFile(path)) {
            // Either its holder let go just now, or the lock cannot be created here at all.
            if (++vanished > 2)
                return lock;
            continue;
        }
        if (RemoveStaleLockFile(path))
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return lock;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void AppendToDump(const QString& dumpPath, const QByteArray& document)
{
    const QString dumpFolder = QFileInfo(dumpPath).absolutePath();
    if (!QDir(dumpFolder).exists())
        QDir(dumpFolder).mkpath(QStringLiteral("."));

    const LockFileGuard lock = LockDumpFile(dumpPath);
    if (!lock.IsLocked())
        return;
    const int fd = ::open(QFile::encodeName(dumpPath).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat before;
    const bool sized = ::fstat(fd, &before) == 0;
    // A document cut short would run into the next one; take the partial text back out.
    if (!WriteAll(fd, document) && sized)
        static_cast<void>(::ftruncate(fd, before.st_size));
    ::close(fd);
}

} // namespace

EventCache::EventCache(const NorvexSoftwareStatisticsInitParams& params)
    : m_folder(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QDir::separator()
               + params.productKey + QDir::separator() + params.productVersion)
{
    if (!QDir(m_folder).exists())
        QDir(m_folder).mkpath(QStringLiteral("."));
}

EventCache::~EventCache() = default;

QString EventCache::MakeFileName(const QString& stamp, LockFileGuard& lock)
{
    int fd = -1;
    const QString path = CreateDocument(m_folder, stamp, lock, fd);
    if (fd >= 0)
        ::close(fd);
    return path;
}

void EventCache::Store(QSharedPointer<TraceableEvent> event)
{
    if (!event)
        return;
    // Made once, before any lock is taken: the cache file and the dump copy carry the same text.
    const QByteArray document = event->ToXml().toUtf8();
    const QString stamp = event->GetTimeStamp();

    LockFileGuard lock;
    int fd = -1;
    const QString path = PublishDocument(m_folder, stamp, document, m_watch) == Published::Unsupported
        ? CreateDocument(m_folder, stamp, lock, fd)
        : QString();
    if (fd >= 0) {
        const bool written = WriteAll(fd, document);
        const bool closed = ::close(fd) == 0;
        // A partial document would only be found unreadable and deleted later; removing it
        // while it is still locked means no reader ever sees it.
        if (!written || !closed)
            ::unlink(QFile::encodeName(path).constData());
        lock.Release();
    }

    if (!m_dumpFilePath.isEmpty())
        AppendToDump(m_dumpFilePath, document);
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
