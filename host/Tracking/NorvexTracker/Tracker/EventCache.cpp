#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"

#include "NorvexCacheFolderConfig.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/BacklogTrimmer_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/DocumentName_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderCensus_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderWatch_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/OpenFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

constexpr mode_t PrivateFileMode = CacheFolder::PrivateFileMode;

// How long an event tries for the dump file's flock before it appends without it. Other
// appenders hold it for one write; the lock only lets a failed append be taken back out.
constexpr std::chrono::milliseconds DumpLockPatience{5};

// Gives a file just created the private mode where the umask took bits from it. Asked of the
// file itself, so a umask the host changes at any time is followed: one fstat, and the mode
// changed (an inode update) only when the umask took something.
void MakePrivate(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0 || (info.st_mode & 07777) != PrivateFileMode)
        ::fchmod(fd, PrivateFileMode);
}

// Qt's own thread-safe reading of errno, whichever strerror_r the C library has.
QString SystemError(int error)
{
    return qt_error_string(error);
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
    MakePrivate(fd);
    lock = std::move(candidateLock);
    return Candidate::Created;
}

} // namespace

#if NORVEX_CACHE_FOLDER_LINUX
long EventCache::TakeCounter(qint64 stamp, long thread)
{
    NextName* free = nullptr;
    for (NextName& next : m_nextNames) {
        if (next.thread == thread) {
            if (next.stamp != stamp)
                next = NextName{thread, stamp, 0};
            return next.counter;
        }
        if (!free && next.thread == 0)
            free = &next;
    }
    // More threads than places: one of them, taken in turn, starts its names again from
    // the first, which is only dearer.
    NextName& place = free ? *free : m_nextNames[m_nextNameVictim++ % m_nextNames.size()];
    place = NextName{thread, stamp, 0};
    return 0;
}

void EventCache::GiveCounter(qint64 stamp, long thread, long used)
{
    for (NextName& next : m_nextNames) {
        if (next.thread == thread && next.stamp == stamp) {
            next.counter = used + 1;
            return;
        }
    }
}

std::shared_ptr<const OpenFolder> EventCache::CurrentFolder(int& error)
{
    // One stat of the path tells whether the folder there is still the one held open: a
    // folder deleted and made again, or moved away and replaced, is opened anew.
    struct stat info;
    if (::stat(m_encodedFolder.constData(), &info) != 0) {
        error = errno;
        return nullptr;
    }
    const std::lock_guard<std::mutex> hold(m_nameLock);
    if (!m_openFolder || !m_openFolder->IsCurrent(info)) {
        const bool replaced = m_openFolder != nullptr;
        m_openFolder = OpenFolder::Open(m_encodedFolder, error);
        // Another folder, or a child made by fork, which shares the parent's watch queue
        // (what one reads the other never sees): watched on its own from here on.
        if (replaced) {
            m_watch.reset();
            m_census.reset();
        }
    }
    return m_openFolder;
}
#endif

// Writes the document into an unnamed file of the folder and names it only once it is
// complete, so no reader can ever see it incomplete and it needs no lock file meanwhile; a
// process that dies while writing leaves nothing behind. The name is given exclusively: a
// document, anything else of that name or a lock file standing for it make the next name
// be tried. Each thread goes on from the counter it used last in the same millisecond, so
// a burst of events does not try every earlier name again. `error` gets the errno of what
// failed.
EventCache::Published EventCache::Publish(qint64 stamp, const QByteArray& document, int& error)
{
    // The portable backend always takes the locked way: create under the lock, write, unlock.
    if (!FolderSystem::IsLinux()) {
        static_cast<void>(stamp);
        static_cast<void>(document);
        error = ENOTSUP;
        return Published::Unsupported;
    }
#if NORVEX_CACHE_FOLDER_LINUX
    const std::shared_ptr<const OpenFolder> folder = CurrentFolder(error);
    if (!folder)
        return Published::Unsupported; // no folder, or no descriptor folder: the locked way decides
    const int fd = ::openat(folder->Folder(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, PrivateFileMode);
    if (fd < 0) {
        error = errno;
        return Published::Unsupported; // no unnamed files here
    }
    MakePrivate(fd);
    if (!SystemIo::WriteAll(fd, document.constData(), static_cast<size_t>(document.size()), m_writer)) {
        error = errno;
        ::close(fd);
        return Published::Failed;
    }
    // Linking through /proc needs no privilege, unlike linking the descriptor itself.
    char source[16];
    *std::to_chars(source, source + sizeof source - 1, fd).ptr = '\0';

    Published result = Published::Unsupported;
    {
        const std::lock_guard<std::mutex> hold(m_nameLock);
        const long thread = CurrentThreadId();
        DocumentName candidate(stamp, thread);
        for (long counter = TakeCounter(stamp, thread);; ++counter) {
            candidate.SetCounter(counter);
            struct stat info;
            if (::fstatat(folder->Folder(), candidate.LockName(), &info, AT_SYMLINK_NOFOLLOW) == 0)
                continue; // someone holds this name
            if (::linkat(folder->Descriptors(), source, folder->Folder(), candidate.Name(), AT_SYMLINK_FOLLOW) == 0) {
                GiveCounter(stamp, thread, counter);
                // Looked at under the name lock, like everything about the watch; a watch of
                // a folder replaced meanwhile is set up anew at its next look anyway.
                if (m_watch && folder == m_openFolder) {
                    NoticeTrims();
                    m_watch->Expect(candidate.NameBytes());
                }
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
#else
    return Published::Unsupported;
#endif
}

// Chooses and creates a free document name; empty, with `error` set, when the folder takes
// no documents.
QString EventCache::CreateDocument(const QString& stamp, LockFileGuard& lock, int& fd, int& error)
{
    const std::lock_guard<std::mutex> hold(m_nameLock);

    lock.Release();
    fd = -1;
    DocumentName name(stamp.toLongLong(), CurrentThreadId());
    for (long counter = 0;; ++counter) {
        name.SetCounter(counter);
        const QString path = name.PathIn(m_folder);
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
bool EventCache::StoreDocument(const TraceableEvent& event, const QByteArray& document, int& error)
{
    switch (Publish(event.GetMSecsSinceEpoch(), document, error)) {
    case Published::Done:
        return true;
    case Published::Failed:
        return false;
    case Published::Unsupported:
        break;
    }
    LockFileGuard lock;
    int fd = -1;
    const QString path = CreateDocument(event.GetTimeStamp(), lock, fd, error);
    if (fd < 0)
        return false;
    const bool written = SystemIo::WriteAll(fd, document.constData(), static_cast<size_t>(document.size()), m_writer);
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

namespace {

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
        if (const int made = CacheFolder::MakePrivateFolder(QFileInfo(dumpPath).absolutePath()))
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
    , m_encodedFolder(QFile::encodeName(m_folder))
    , m_limit(std::max(0, params.cacheLimit))
    , m_trimmer(std::make_unique<BacklogTrimmer>(m_folder, m_limit))
{
    // A folder that cannot be made shows as the first event's error.
    if (!QDir(m_folder).exists())
        CacheFolder::MakePrivateFolder(m_folder);
}

EventCache::~EventCache() = default;

QString EventCache::MakeFileName(const QString& stamp, LockFileGuard& lock)
{
    int fd = -1;
    int error = 0;
    const QString path = CreateDocument(stamp, lock, fd, error);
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
    const QByteArray document = event->ToUtf8Xml();

    int failure = 0;
    // The trim keeps out of the folder while this store changes it.
    m_trimmer->TrackingBegins();
    bool stored = StoreDocument(*event, document, failure);
    if (!stored && failure == ENOENT) {
        // Cache cleaners remove the folder while we run; the events after that are as
        // worth keeping as those before.
        failure = CacheFolder::MakePrivateFolder(m_folder);
        if (failure == 0)
            stored = StoreDocument(*event, document, failure);
    }
    m_trimmer->TrackingEnds();
    if (stored)
        ++m_storedSinceLimitCheck;
    else if (error)
        *error = QStringLiteral("cannot write its document into ") + m_folder + QStringLiteral(": ")
            + SystemError(failure);

    QString dumpPath;
    {
        const std::lock_guard<std::mutex> hold(m_nameLock);
        dumpPath = m_dumpFilePath;
    }
    if (!dumpPath.isEmpty()) {
        const int dumpFailure = AppendToDump(dumpPath, document, m_writer);
        if (dumpFailure != 0 && dumpError)
            *dumpError = QStringLiteral("cannot append its document to ") + dumpPath + QStringLiteral(": ")
                + SystemError(dumpFailure);
    }
    return stored;
}

void EventCache::EnforceLimitWhenDue()
{
    const int interval = std::max(FullCount, m_limit / 10);
    if (m_limit <= 0 || m_storedSinceLimitCheck.load() < interval)
        return;
    m_storedSinceLimitCheck = 0;
    m_trimmer->Ask(2 * interval);
}

void EventCache::WaitForTrim()
{
    m_trimmer->Wait();
}

void EventCache::SetLimitReporter(std::function<void(const QString&)> reporter)
{
    m_trimmer->SetReporter(std::move(reporter));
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
    const std::lock_guard<std::mutex> hold(m_nameLock);
    if (!m_watch) {
        m_watch = std::make_unique<FolderWatch>(m_folder);
        m_census = std::make_unique<FolderCensus>(m_folder, FullCount);
    }
    NoticeTrims();
    // A count may read the folder: the trim keeps out of it meanwhile, as during a store.
    m_trimmer->TrackingBegins();
    const bool full = m_census->Count(*m_watch) >= FullCount;
    m_trimmer->TrackingEnds();
    return full;
}

void EventCache::NoticeTrims() const
{
    if (m_trimmer->DeletesSince(m_trimsNoticed) && m_watch)
        m_watch->StopFollowing(); // the census reads the folder at its next count
}

void EventCache::SetDumpFilePath(const QString& path)
{
    const std::lock_guard<std::mutex> hold(m_nameLock);
    m_dumpFilePath = path;
}

QString EventCache::Folder() const
{
    return m_folder;
}

} // namespace Norvex::Tracking
