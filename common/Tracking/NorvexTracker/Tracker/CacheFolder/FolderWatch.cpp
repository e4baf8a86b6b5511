#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderWatch_p.h"

#include "NorvexCacheFolderConfig.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

#if NORVEX_CACHE_FOLDER_LINUX
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#endif

namespace Norvex::Tracking {

namespace {

// Announced names kept at most; a caller that stores without asking stops the watch's help.
constexpr size_t MaxExpected = 256;

#if NORVEX_CACHE_FOLDER_LINUX
constexpr uint32_t WatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_ONLYDIR;

// Local file systems, where every change to the folder is reported, whoever makes it.
bool IsLocal(const struct statfs& info)
{
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}
#endif

} // namespace

FolderWatch::FolderWatch(const QString& folder)
    : m_folder(folder)
{
}

FolderWatch::~FolderWatch()
{
    Stop();
}

// Removing the watch takes some tens of microseconds and queues nothing but its own end;
// the descriptor stays open, for closing one with changes queued frees them one by one.
void FolderWatch::StopFollowing()
{
    m_following = false;
    m_expected.clear();
#if NORVEX_CACHE_FOLDER_LINUX
    if (m_fd >= 0 && m_watch >= 0)
        ::inotify_rm_watch(m_fd, m_watch);
#endif
    m_watch = -1;
}

void FolderWatch::Stop()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_watch = -1;
    m_following = false;
    m_expected.clear();
}

bool FolderWatch::ReportsAllChanges(const char* path)
{
#if NORVEX_CACHE_FOLDER_LINUX
    struct statfs info;
    return FolderSystem::IsLinux() && ::statfs(path, &info) == 0 && IsLocal(info);
#else
    (void)path;
    return false;
#endif
}

// Without inotify the watch stays inactive: the cache then counts its folder again on every
// look, which is always right, only dearer.
bool FolderWatch::Restart()
{
    if (!FolderSystem::IsLinux()) {
        m_unsupported = true;
        m_expected.clear();
        m_following = false;
        return false;
    }
#if NORVEX_CACHE_FOLDER_LINUX
    const QByteArray folder = QFile::encodeName(m_folder);
    if (m_fd >= 0) {
        // What is queued is from before this moment: read and forgotten. If the folder itself
        // went meanwhile, the path is watched anew; so it is when the news of that was lost
        // with an overflowed queue, and another folder stands at the path.
        m_following = false;
        ReadChanges(Take());
        struct stat now;
        if (m_fd >= 0 && (::stat(folder.constData(), &now) != 0 || now.st_dev != m_device || now.st_ino != m_inode))
            Stop();
        // Quiet since it stopped following: the same folder, watched again.
        if (m_fd >= 0 && m_watch < 0) {
            m_watch = ::inotify_add_watch(m_fd, folder.constData(), WatchedEvents);
            if (m_watch < 0)
                Stop();
        }
    }
    m_expected.clear();
    if (m_unsupported)
        return false;
    if (m_fd < 0) {
        struct statfs info;
        struct stat identity;
        if (::statfs(folder.constData(), &info) != 0 || ::stat(folder.constData(), &identity) != 0)
            return false; // no folder (yet): looked at again next time
        if (!IsLocal(info)) {
            m_unsupported = true;
            return false;
        }
        m_device = identity.st_dev;
        m_inode = identity.st_ino;
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            return false;
        m_watch = ::inotify_add_watch(m_fd, folder.constData(), WatchedEvents);
        if (m_watch < 0) {
            Stop();
            return false;
        }
    }
    m_following = true;
    return true;
#else
    return false;
#endif
}

void FolderWatch::Expect(const QByteArray& name)
{
    if (!m_following)
        return;
    if (m_expected.size() >= MaxExpected) {
        StopFollowing();
        return;
    }
    m_expected.push_back(name);
}

// Whether `name` was announced; it is not expected any more then.
bool FolderWatch::TakeExpected(std::string_view name)
{
    const auto expected = std::find_if(m_expected.begin(), m_expected.end(), [name](const QByteArray& candidate) {
        return std::string_view(candidate.constData(), static_cast<size_t>(candidate.size())) == name;
    });
    if (expected == m_expected.end())
        return false;
    m_expected.erase(expected);
    return true;
}

bool FolderWatch::ReadChanges(const Take& take)
{
    if (m_fd < 0)
        return false;
#if NORVEX_CACHE_FOLDER_LINUX
    const bool wasFollowing = m_following;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t filled = SystemIo::Read(m_fd, buffer, sizeof buffer);
        if (filled <= 0)
            break; // EAGAIN: nothing more queued
        for (ssize_t next = 0; next < filled;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + next);
            next += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Left from a watch removed when it went quiet, its end included.
            if (event->wd != m_watch && !(event->mask & IN_Q_OVERFLOW))
                continue;
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                // The folder itself went: watch whatever stands at its path next time.
                Stop();
                return false;
            }
            if (!m_following)
                continue;
            const std::string_view name(event->name, ::strnlen(event->name, event->len));
            Change change;
            bool announced = false;
            if (event->mask & IN_CREATE) {
                change = Change::Created;
                announced = !(event->mask & IN_ISDIR) && TakeExpected(name);
            } else if (event->mask & IN_DELETE) {
                change = Change::Deleted;
            } else if (event->mask & IN_MOVED_FROM) {
                change = Change::MovedOut;
            } else if (event->mask & IN_MOVED_TO) {
                change = Change::MovedIn;
            } else {
                m_following = false; // an overflowed queue: changes were lost
                continue;
            }
            take(change, name, announced);
        }
        // A read that left room took all that was queued; what comes later is for next time.
        if (filled + static_cast<ssize_t>(sizeof(inotify_event) + NAME_MAX + 1) <= static_cast<ssize_t>(sizeof buffer))
            break;
    }
    // An announced creation always comes before the next look; one still missing means the
    // announcement does not match what happened.
    if (!m_expected.empty())
        m_following = false;
    if (wasFollowing && !m_following)
        StopFollowing(); // of no use until Restart, which reads the folder anyway
#else
    static_cast<void>(take);
#endif
    return m_following;
}

} // namespace Norvex::Tracking
