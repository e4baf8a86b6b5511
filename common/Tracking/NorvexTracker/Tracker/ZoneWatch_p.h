#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace Norvex::Tracking {

// Tells whether the file behind a path (the time-zone file, /etc/localtime) may have changed
// since the watch was armed, for the price of one read(2) that finds nothing queued, where a
// stat(2) would walk the whole path again.
//
// Arming resolves the path as the kernel does, each symbolic link along the way followed (a
// relative target from the link's folder, at most MaxLinks of them), and puts one inotify
// watch on every folder the path goes through, for the name looked up there (created,
// deleted, moved in or out: a link re-pointed by `ln -sf`, a file renamed over another, a
// folder renamed), and one on the file the path ends at (written, attributes changed, deleted,
// moved). A name that does not exist yet is watched in its folder, so the file's creation
// shows too. Events about other names in those folders are read and ignored.
//
// Where the path cannot be watched (the portable backend in use, no inotify, a relative path, a path
// that ends at a folder, too many links, a file system whose changes may go unreported such
// as a network share, or any failure along the way), Arm says so and MayHaveChanged always
// says yes: the caller then looks at the file itself every time, as without a watch.
//
// Not seen: a file system mounted over a folder of the path after arming, and writes through
// a shared writable mapping of the file (inotify reports neither).
//
// A child made by fork shares the inotify descriptor with its parent, and what one of them
// reads the other never gets; so a watch armed in another process says yes without reading,
// and is armed anew there.
//
// Not thread-safe.
class ZoneWatch
{
public:
    static constexpr int MaxLinks = 40; // as the kernel follows at most

    explicit ZoneWatch(std::string path);
    ~ZoneWatch();
    ZoneWatch(const ZoneWatch&) = delete;
    ZoneWatch& operator=(const ZoneWatch&) = delete;

    // Watches the path as it stands now, with nothing of an earlier watch kept (link targets
    // may have moved). True when the path is watched. Arm before looking at the file: a change
    // after that look is then reported, even one made while arming.
    bool Arm();

    // False only when the watch is armed, in this process, and nothing that can change what
    // the path leads to happened since Arm. When true the watch is disarmed (what it read is
    // gone), so the caller arms it again before it looks at the file.
    bool MayHaveChanged();

    bool IsArmed() const { return m_fd >= 0; }

private:
    void Disarm();
    bool WatchPath();
    bool WatchName(const std::string& folder, const std::string& name);
    bool WatchFile(const std::string& file);
    bool InOtherProcess() const;

    std::string m_path;
    int m_fd = -1;
    int m_fileWatch = -1; // the file the path ends at; -1 when it ends at a missing name
    std::vector<std::pair<int, std::string>> m_names; // a folder's watch and a name looked up there
    pid_t m_pid = 0;
};

} // namespace Norvex::Tracking
