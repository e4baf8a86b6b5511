#include "Tracking/NorvexTracker/Tracker/LockFile_p.h"

#include <QFile>

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// An owner writes its text right after taking the flock, so an empty lock is either being
// taken at this moment or was left by a process that died in that instant. Removing one that
// is being taken is harmless: the owner sees after its flock that the file was unlinked and
// takes the lock afresh. The grace only spares owners that retry; a killed owner's empty lock
// holds its document back no longer than this.
constexpr time_t EmptyLockStaleSeconds = 5;

bool IsOlderThan(const struct stat& info, time_t seconds)
{
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    return now.tv_sec - info.st_mtim.tv_sec > seconds;
}

} // namespace

QString LockFilePath(const QString& path)
{
    return path + QStringLiteral(".lock");
}

LockFileGuard CreateLockFile(const QString& path)
{
    return LockFileGuard(path);
}

void RemoveLockFile(LockFileGuard& lock)
{
    lock.Release();
}

bool HasLockFile(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(LockFilePath(path)).constData(), &info) == 0;
}

bool RemoveStaleLockFile(const QString& path)
{
    const QByteArray lockPath = QFile::encodeName(LockFilePath(path));
    // No symlink following and no blocking on whatever else might sit at that path; only a
    // regular file can be one of our locks.
    const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;

    bool removed = false;
    // Failing with EWOULDBLOCK means a live owner holds it. Any other failure means the file
    // system cannot tell us, and a lock we cannot judge is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat info;
        // st_nlink 0: the owner released it between our open and our flock. Otherwise the
        // path still names this very file: it changes only by an unlink, which needs the
        // flock we now hold.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 0
            && (info.st_size > 0 || IsOlderThan(info, EmptyLockStaleSeconds))) {
            removed = ::unlink(lockPath.constData()) == 0;
        }
    }
    ::close(fd);
    return removed;
}

} // namespace Norvex::Tracking
