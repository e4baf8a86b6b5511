#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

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
// takes the lock afresh. The grace (EmptyLockGraceSeconds) only spares owners that retry; a
// killed owner's empty lock holds its document back no longer than that. A lock stamped
// further ahead of the clock than the grace was made before the clock was set back: its age
// cannot be told, and waiting for the clock to reach it could take days.
bool IsOlderThan(const struct stat& info, time_t seconds)
{
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const time_t age = now.tv_sec - info.st_mtim.tv_sec;
    return age > seconds || age < -seconds;
}

} // namespace

QString LockFilePath(const QString& path)
{
    return path + QLatin1String(CacheFolder::LockSuffix);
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
    return ClearStaleLock(path, false) == StaleLock::Removed;
}

StaleLock ClearStaleLock(const QString& path, bool anyKind, int* error)
{
    const QByteArray lockPath = QFile::encodeName(LockFilePath(path));
    const auto unjudged = [error](int cause) {
        if (error)
            *error = cause;
        return StaleLock::Unjudged;
    };
    struct stat seen;
    if (::lstat(lockPath.constData(), &seen) != 0)
        return errno == ENOENT ? StaleLock::Gone : unjudged(errno);
    if (!S_ISREG(seen.st_mode)) {
        // No owner can hold anything but a regular file as a lock.
        if (!anyKind)
            return StaleLock::NotALock;
        const int removed = S_ISDIR(seen.st_mode) ? ::rmdir(lockPath.constData()) : ::unlink(lockPath.constData());
        if (removed == 0 || errno == ENOENT)
            return StaleLock::Removed;
        return unjudged(errno);
    }

    // No symlink following and no blocking on whatever else might come to sit at that path.
    const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return StaleLock::Gone;
        if (errno == ELOOP || errno == ENXIO)
            return anyKind ? ClearStaleLock(path, anyKind, error) : StaleLock::NotALock; // replaced meanwhile
        return unjudged(errno); // another user's, say
    }

    StaleLock verdict = StaleLock::Held;
    // Failing with EWOULDBLOCK means a live owner holds it. Any other failure means the file
    // system cannot tell us, and a lock we cannot judge is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat info;
        // st_nlink 0: the owner released it between our open and our flock. Otherwise the
        // path still names this very file: it changes only by an unlink, which needs the
        // flock we now hold.
        if (::fstat(fd, &info) != 0) {
            verdict = unjudged(errno);
        } else if (!S_ISREG(info.st_mode)) {
            verdict = StaleLock::NotALock;
        } else if (info.st_nlink == 0) {
            verdict = StaleLock::Gone;
        } else if (info.st_size > 0 || IsOlderThan(info, EmptyLockGraceSeconds)) {
            if (::unlink(lockPath.constData()) == 0 || errno == ENOENT)
                verdict = StaleLock::Removed;
            else
                verdict = unjudged(errno);
        } else {
            verdict = StaleLock::Young;
        }
    } else if (errno != EWOULDBLOCK) {
        verdict = unjudged(errno);
    }
    ::close(fd);
    return verdict;
}

} // namespace Norvex::Tracking
