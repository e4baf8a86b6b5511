#include "Tracking/NorvexTracker/Tracker/ZoneWatch_p.h"

#include "NorvexCacheFolderConfig.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderWatch_p.h"
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include <unistd.h>

#if NORVEX_CACHE_FOLDER_LINUX
#include <sys/inotify.h>
#include <sys/stat.h>
#endif

namespace Norvex::Tracking {

namespace {

#if NORVEX_CACHE_FOLDER_LINUX
// A folder the path goes through: the entry looked up there replaced, removed or created
// (named in the event), or the folder itself moved, removed or its permissions changed
// (no name).
constexpr uint32_t FolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF
    | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The file the path ends at: what stat(2) tells of it can change.
constexpr uint32_t FileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF
    | IN_DONT_FOLLOW;

// The path's names, without the empty ones between repeated slashes.
std::deque<std::string> Split(const std::string& path)
{
    std::deque<std::string> names;
    size_t from = 0;
    while (from <= path.size()) {
        size_t until = path.find('/', from);
        if (until == std::string::npos)
            until = path.size();
        if (until > from)
            names.push_back(path.substr(from, until - from));
        from = until + 1;
    }
    return names;
}

bool ReadLink(const std::string& link, std::string& target)
{
    target.assign(PATH_MAX, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return false;
    target.resize(static_cast<size_t>(length));
    return true;
}

// Reads all that is queued; true when none of it concerns the path.
bool QueueIsQuiet(int fd, int fileWatch, const std::vector<std::pair<int, std::string>>& names)
{
    alignas(inotify_event) char buffer[4096]; // room for the longest event, NAME_MAX bytes of name
    for (;;) {
        const ssize_t filled = SystemIo::Read(fd, buffer, sizeof buffer);
        if (filled < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true; // nothing (more) queued
        if (filled <= 0)
            return false; // cannot tell
        for (ssize_t next = 0; next < filled;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + next);
            next += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflow (watch -1), the file itself, or a folder itself (no name).
            if (event->wd == fileWatch || event->len == 0 || event->name[0] == '\0')
                return false;
            const std::pair<int, std::string> about(event->wd, std::string(event->name, ::strnlen(event->name, event->len)));
            if (std::find(names.begin(), names.end(), about) != names.end())
                return false;
            // Else another entry of a folder on the way.
        }
    }
}
#endif

} // namespace

ZoneWatch::ZoneWatch(std::string path)
    : m_path(std::move(path))
{
}

ZoneWatch::~ZoneWatch()
{
    Disarm();
}

void ZoneWatch::Disarm()
{
    if (m_fd >= 0)
        ::close(m_fd); // in a forked child only the child's copy: the parent's watch stays
    m_fd = -1;
    m_fileWatch = -1;
    m_names.clear();
}

bool ZoneWatch::InOtherProcess() const
{
    return ::getpid() != m_pid;
}

bool ZoneWatch::Arm()
{
    Disarm();
#if !NORVEX_CACHE_FOLDER_LINUX
    return false;
#else
    // inotify is the Linux backend's; with the portable one the file is looked at every time.
    if (!FolderSystem::IsLinux())
        return false;
    if (m_path.empty() || m_path[0] != '/')
        return false; // relative to a working folder that can change unseen
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_pid = ::getpid();
    if (!WatchPath()) {
        Disarm();
        return false;
    }
    return true;
#endif
}

#if NORVEX_CACHE_FOLDER_LINUX
// Walks the path as the kernel resolves it, each name watched in its folder before it is
// looked up there, so any change after the look is reported.
bool ZoneWatch::WatchPath()
{
    std::deque<std::string> names = Split(m_path);
    std::string folder; // resolved, without links; empty for the root
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            folder.resize(std::min(folder.size(), folder.rfind('/')));
            continue;
        }
        if (!WatchName(folder, name))
            return false;
        const std::string entry = folder + '/' + name;
        struct stat info;
        if (::lstat(entry.c_str(), &info) != 0)
            return errno == ENOENT || errno == ENOTDIR; // its coming shows in the folder's watch
        if (S_ISLNK(info.st_mode)) {
            std::string target;
            if (++links > MaxLinks || !ReadLink(entry, target))
                return false;
            if (target[0] == '/')
                folder.clear();
            std::deque<std::string> targetNames = Split(target);
            names.insert(names.begin(), targetNames.begin(), targetNames.end());
        } else if (S_ISDIR(info.st_mode)) {
            folder = entry;
        } else if (!names.empty()) {
            return true; // the path goes on below a file: stat fails until the name is replaced
        } else {
            return WatchFile(entry);
        }
    }
    return false; // the path ends at a folder, not at a zone file
}

bool ZoneWatch::WatchName(const std::string& folder, const std::string& name)
{
    const std::string path = folder.empty() ? std::string("/") : folder;
    const int watch = ::inotify_add_watch(m_fd, path.c_str(), FolderEvents);
    if (watch < 0)
        return false;
    const auto sameWatch = [watch](const std::pair<int, std::string>& entry) { return entry.first == watch; };
    if (std::none_of(m_names.begin(), m_names.end(), sameWatch)
        && !FolderWatch::ReportsAllChanges(path.c_str()))
        return false;
    if (std::find(m_names.begin(), m_names.end(), std::make_pair(watch, name)) == m_names.end())
        m_names.emplace_back(watch, name);
    return true;
}

bool ZoneWatch::WatchFile(const std::string& file)
{
    m_fileWatch = ::inotify_add_watch(m_fd, file.c_str(), FileEvents);
    // A file mounted over the path (a container's /etc/localtime) has a file system of its own.
    return m_fileWatch >= 0 && FolderWatch::ReportsAllChanges(file.c_str());
}
#else
bool ZoneWatch::WatchPath()
{
    return false;
}

bool ZoneWatch::WatchName(const std::string&, const std::string&)
{
    return false;
}

bool ZoneWatch::WatchFile(const std::string&)
{
    return false;
}
#endif

bool ZoneWatch::MayHaveChanged()
{
    if (m_fd < 0)
        return true;
    if (InOtherProcess()) {
        Disarm(); // without reading: what is queued belongs to the process that armed it
        return true;
    }
#if NORVEX_CACHE_FOLDER_LINUX
    if (QueueIsQuiet(m_fd, m_fileWatch, m_names))
        return false;
#endif
    Disarm();
    return true;
}

} // namespace Norvex::Tracking
