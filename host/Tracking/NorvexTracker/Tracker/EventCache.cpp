#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"

#include "NorvexCacheFolderConfig.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/FolderCensus_p.h"
#include "Tracking/NorvexTracker/Tracker/FolderWatch_p.h"
#include "Tracking/NorvexTracker/Tracker/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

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
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#if NORVEX_HAVE_SYS_GETTID
#include <sys/syscall.h>
#else
#include <QThread>
#endif
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

constexpr auto& LockSuffix = CacheFolder::LockSuffix;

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
#if NORVEX_HAVE_SYS_GETTID
    return static_cast<long>(::syscall(SYS_gettid));
#else
    return static_cast<long>(reinterpret_cast<quintptr>(QThread::currentThreadId()) & LONG_MAX);
#endif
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
#if !NORVEX_CACHE_FOLDER_LINUX
    // The portable backend always takes the locked way: create under the lock, write, unlock.
    static_cast<void>(folder);
    static_cast<void>(stamp);
    static_cast<void>(document);
    static_cast<void>(watch);
    static_cast<void>(writer);
    static_cast<void>(fixMode);
    error = ENOTSUP;
    return Published::Unsupported;
#else
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, PrivateFileMode);
    if (fd < 0) {
        error = errno;
        return Published::Unsupported; // no unnamed files here, or no folder: the locked way decides
    }
    // Only when the umask took bits away: this runs for every event, and a mode change is
    // an inode update.
    if (fixMode)
        ::fchmod(fd, PrivateFileMode);
    if (!SystemIo::WriteAll(fd, document.constData(), static_cast<size_t>(document.size()), writer)) {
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
#endif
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
    const bool written = SystemIo::WriteAll(fd, document.constData(), static_cast<size_t>(document.size()), writer);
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
    if (!SystemIo::WriteAll(fd, document.constData(), static_cast<size_t>(document.size()), writer)) {
        failure = errno;
        // A document cut short would run into the next one; take the partial text back out.
        if (sized)
            static_cast<void>(::ftruncate(fd, before.st_size));
    }
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    return failure;
}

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
    const int deleted = CacheFolder::EnforceLimit(m_folder, m_limit, &found, 2 * interval);
    return deleted > 0 ? CacheFolder::LimitMessage(m_folder, m_limit, found, deleted) : QString();
}

void EventCache::SetWriterForTesting(Writer writer)
{
    m_writer = writer ? writer : &::write;
}

QFileInfoList EventCache::CachedFiles() const
{
    return CacheFolder::ListDocuments(m_folder, true);
}

bool EventCache::IsFull() const
{
    // Under the name lock: no document of ours is created between looking and counting.
    const std::lock_guard<std::mutex> hold(NameLock());
    if (!m_watch) {
        m_watch = std::make_unique<FolderWatch>(m_folder);
        m_census = std::make_unique<FolderCensus>(m_folder, FullCount);
    }
    return m_census->Count(*m_watch) >= FullCount;
}

void EventCache::SetDumpFilePath(const QString& path)
{
    m_dumpFilePath = path;
}

QString EventCache::Folder() const
{
    return m_folder;
}

} // namespace Norvex::Tracking
