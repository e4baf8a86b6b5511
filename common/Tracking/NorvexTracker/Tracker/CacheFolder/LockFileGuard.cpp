#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFileGuard_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// "\n<application name>\n<host name>\n": the part of a lock's text that never changes within a
// process, so taking a lock costs no name look-ups. The names are only there for people
// looking at a left-over lock; nothing reads them back.
const QByteArray& OwnerNames()
{
    static const QByteArray names = [] {
        QString application = QCoreApplication::applicationName();
#if defined(__GLIBC__)
        // Before QCoreApplication exists its name is empty; glibc knows the program's.
        if (application.isEmpty())
            application = QString::fromLocal8Bit(program_invocation_short_name);
#endif
        return QByteArray("\n") + application.toUtf8() + '\n'
            + QSysInfo::machineHostName().toUtf8() + '\n';
    }();
    return names;
}

void WriteOwner(int fd)
{
    // The pid is taken now rather than cached, so a forked child writes its own.
    char pid[24];
    const int pidLength = std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(::getpid()));
    const QByteArray text = QByteArray(pid, pidLength) + OwnerNames();
    // A lock whose text could not be written is still a lock: the flock is what counts.
    SystemIo::WriteAll(fd, text.constData(), static_cast<size_t>(text.size()));
}

} // namespace

LockFileGuard::LockFileGuard(const QString& path)
{
    const QByteArray lockPath = QFile::encodeName(LockFilePath(path));
    // A second attempt is needed only when a cleaner removed our fresh, still empty lock in
    // the instant before we flocked it (possible only with a badly skewed file-system clock).
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Private like the documents: a lock tells who works on the user's data.
        const int fd = ::open(lockPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              CacheFolder::PrivateFileMode);
        if (fd < 0) {
            m_error = errno;
            return;
        }
        // Blocking is fine: a cleaner holds the flock of a lock it does not remove only for
        // the instant of its check. A file system without flock leaves the lock unowned,
        // which cleaners then never judge stale.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat info;
        const bool seen = ::fstat(fd, &info) == 0;
        if (seen && info.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        // Whatever the umask let through; changed only when it took something, as each
        // change is one more journalled write of the lock's inode.
        if (!seen || (info.st_mode & 07777) != CacheFolder::PrivateFileMode)
            ::fchmod(fd, CacheFolder::PrivateFileMode);
        WriteOwner(fd);
        m_lockPath = lockPath;
        m_fd = fd;
        return;
    }
    m_error = EAGAIN;
}

LockFileGuard LockFileGuard::TakeDocument(const QString& path)
{
    LockFileGuard taken;
    const QByteArray documentPath = QFile::encodeName(path);
    const int fd = CacheFolder::OpenDocument(documentPath);
    if (fd < 0) {
        taken.m_error = errno;
        return taken;
    }
    const auto giveUp = [fd, &taken](int error) {
        ::close(fd);
        taken.m_error = error;
        return std::move(taken);
    };
    const auto lockFileOfItsOwn = [fd, &path] {
        ::close(fd);
        return LockFileGuard(path);
    };
    struct stat document;
    if (::fstat(fd, &document) != 0 || !S_ISREG(document.st_mode))
        return lockFileOfItsOwn(); // whatever it is, its reader says so under a lock
    int held;
    while ((held = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (held != 0)
        return errno == EWOULDBLOCK ? giveUp(EEXIST) : lockFileOfItsOwn(); // taken by another
    const QByteArray lockPath = QFile::encodeName(LockFilePath(path));
    if (::link(documentPath.constData(), lockPath.constData()) != 0) {
        const int error = errno;
        if (error == EEXIST || error == ENOENT || error == ENOSPC || error == EDQUOT)
            return giveUp(error);
        return lockFileOfItsOwn(); // no hard links here, say
    }
    // The name may have come to name another document between our open and the link (one
    // deleted and made again): then the lock we made is not held by us, and a cleaner judges
    // it as any unheld lock; the document is left for a later look.
    struct stat lock;
    if (::lstat(lockPath.constData(), &lock) != 0 || lock.st_ino != document.st_ino
        || lock.st_dev != document.st_dev) {
        LockFileGuard refused = giveUp(EEXIST);
        ClearStaleLock(path, false);
        return refused;
    }
    taken.m_lockPath = lockPath;
    taken.m_fd = fd;
    taken.m_ofDocument = true;
    return taken;
}

LockFileGuard::~LockFileGuard()
{
    Release();
}

LockFileGuard::LockFileGuard(LockFileGuard&& other) noexcept
    : m_lockPath(std::move(other.m_lockPath))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_error(other.m_error)
    , m_ofDocument(std::exchange(other.m_ofDocument, false))
{
}

LockFileGuard& LockFileGuard::operator=(LockFileGuard&& other) noexcept
{
    if (this != &other) {
        Release();
        m_lockPath = std::move(other.m_lockPath);
        m_fd = std::exchange(other.m_fd, -1);
        m_error = other.m_error;
        m_ofDocument = std::exchange(other.m_ofDocument, false);
    }
    return *this;
}

bool LockFileGuard::IsLocked() const
{
    return m_fd >= 0;
}

void LockFileGuard::Release()
{
    if (m_fd < 0)
        return;
    // Unlink while the flock is still held: nobody can judge the lock stale in between, and
    // the path cannot belong to anyone else yet, since it cannot be created while it exists.
    ::unlink(m_lockPath.constData());
    ::close(m_fd);
    m_fd = -1;
    m_ofDocument = false;
    m_lockPath.clear();
}

} // namespace Norvex::Tracking
