#include "Tracking/NorvexTracker/Tracker/EventCache.h"

#include "Tracking/NorvexTracker/Tracker/LockFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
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
bool IsDocumentName(const char* name)
{
    const size_t length = std::strlen(name);
    if (length < 4 || name[0] == '.')
        return false;
    const char* extension = name + length - 4;
    return extension[0] == '.' && (extension[1] | 0x20) == 'x' && (extension[2] | 0x20) == 'm'
        && (extension[3] | 0x20) == 'l';
}

// Regular files, and symbolic links to regular files; no directories, sockets or dangling
// links. The entry type saves a stat per entry on file systems that report it.
bool IsPlainFile(int folderFd, const dirent& entry)
{
    if (entry.d_type == DT_REG)
        return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return false;
    struct stat info;
    if (::fstatat(folderFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(info.st_mode) && ::fstatat(folderFd, entry.d_name, &info, 0) != 0)
        return false;
    return S_ISREG(info.st_mode);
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
bool IsLockOfDocument(const char* name, std::string& document)
{
    const size_t length = std::strlen(name);
    constexpr size_t suffix = sizeof LockSuffix - 1;
    if (length <= suffix || std::memcmp(name + length - suffix, LockSuffix, suffix) != 0)
        return false;
    document.assign(name, length - suffix);
    return IsDocumentName(document.c_str());
}

// At least `wanted` unlocked documents in `folder`? Runs on every event in lazy mode, so a
// small folder costs one read of its listing and no per-document look-up: the lock files are
// in that listing too. Only once `wanted` documents without a lock in view are collected are
// their locks looked up one by one (a lock may come later in the listing), and from there on
// each further document is checked as it comes; either way reading stops at `wanted`.
// A document created while the listing is read may have its lock missed, so it can be
// counted a moment early; that is fine for a count, while ForEachDocument never does it.
bool HasUnlockedDocuments(const QString& folder, int wanted)
{
    if (wanted <= 0)
        return true;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return false;
    const int folderFd = ::dirfd(dir);
    std::vector<std::string> pending;
    std::set<std::string> locked;
    std::string document;
    int confirmed = 0;
    bool checkEach = false;
    while (confirmed < wanted) {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        if (!checkEach && IsLockOfDocument(entry->d_name, document)) {
            locked.insert(document);
            continue;
        }
        if (!IsDocumentName(entry->d_name) || !IsPlainFile(folderFd, *entry))
            continue;
        if (checkEach) {
            confirmed += !HasLockFileAt(folderFd, entry->d_name);
            continue;
        }
        if (locked.count(entry->d_name) == 0)
            pending.emplace_back(entry->d_name);
        if (static_cast<int>(pending.size()) < wanted)
            continue;
        for (const std::string& name : pending)
            confirmed += locked.count(name) == 0 && !HasLockFileAt(folderFd, name.c_str());
        pending.clear();
        checkEach = true;
    }
    ::closedir(dir);
    for (const std::string& name : pending)
        confirmed += locked.count(name) == 0;
    return confirmed >= wanted;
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
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat info;
    if (::lstat(nativePath.constData(), &info) == 0)
        return Candidate::Taken;
    if (errno != ENOENT)
        return Candidate::Unusable;

    LockFileGuard candidateLock = CreateLockFile(path);
    if (!candidateLock.IsLocked())
        return HasLockFile(path) ? Candidate::Taken : Candidate::Unusable;

    // Exclusive, so a document that appeared since the check above is never overwritten.
    fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? Candidate::Taken : Candidate::Unusable;
    lock = std::move(candidateLock);
    return Candidate::Created;
}

// Chooses and creates a free document name; empty when the folder takes no documents.
QString CreateDocument(const QString& folder, const QString& stamp, LockFileGuard& lock, int& fd)
{
    // One name search at a time per process; the thread id in the name keeps processes and
    // threads apart, the counter separates one thread's events of one millisecond.
    static std::mutex nameLock;
    const std::lock_guard<std::mutex> hold(nameLock);

    lock.Release();
    fd = -1;
    // Concatenated rather than filled into a format, so a '%' in the folder stays text.
    const QString base = folder + QDir::separator() + stamp + QLatin1Char('-')
        + QString::number(CurrentThreadId());
    for (long counter = 0;; ++counter) {
        const QString path = QDir::toNativeSeparators(
            counter == 0 ? base + QStringLiteral(".xml")
                         : base + QLatin1Char('-') + QString::number(counter) + QStringLiteral(".xml"));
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

    LockFileGuard lock;
    int fd = -1;
    const QString path = CreateDocument(m_folder, event->GetTimeStamp(), lock, fd);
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
    return HasUnlockedDocuments(m_folder, FullCount);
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
    QString prefix = folder;
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    QFileInfoList documents;
    ForEachDocument(folder, skipLocked, limit, [&](const char* name) {
        documents.append(QFileInfo(prefix + QFile::decodeName(name)));
    });
    return documents;
}

} // namespace Norvex::Tracking
