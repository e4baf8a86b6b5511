#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <string_view>

#include <sys/types.h>

namespace Norvex::Tracking {

// Reports the changes to a folder's entries, by name, since a moment we looked at it, and
// tells apart the entries we announced ourselves. With it the cache need not read its folder
// again on every event (inotify). Where the folder cannot be watched reliably (no inotify, or
// a file system whose changes by other machines go unreported, such as a network share), the
// watch is inactive and never claims to know what changed.
//
// Not thread-safe; the cache uses it under its name lock.
class FolderWatch
{
public:
    enum class Change
    {
        Created,
        Deleted,
        MovedIn,  // renamed into the folder, or within it; it replaces what had that name
        MovedOut, // renamed out of the folder, or within it
    };
    // One change to the entry `name` (valid during the call only). `announced`: a creation
    // announced through Expect, so a regular file of ours.
    using Take = std::function<void(Change change, std::string_view name, bool announced)>;

    explicit FolderWatch(const QString& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // From now on: forgets what happened so far (and watches the folder again when it had
    // been replaced). True when the folder is watched.
    bool Restart();

    // The entry `name` is about to be created by us; its creation is not a change by others.
    void Expect(const QByteArray& name);

    // Hands `take` every change since the previous call (or Restart), in the order they
    // happened. False when not all of them can be told: the folder is not watched, it went or
    // was replaced, changes were lost (an overflowed queue), an announcement does not match
    // what happened, or StopFollowing was called. What `take` got is void then, and every
    // later call says false too, until Restart.
    bool ReadChanges(const Take& take);

    // What happens from now on is of no use (the folder is read again anyway): nothing more
    // is queued until Restart. A queue left to fill costs its reader a read per change later,
    // milliseconds for the thousands a trim makes.
    void StopFollowing();

    // Whether inotify reports every change made on the file system that holds `path`,
    // whoever makes it (a local file system). False when `path` cannot be looked up, and
    // always without inotify. The zone watch relies on the same list.
    static bool ReportsAllChanges(const char* path);

private:
    void Stop();
    bool TakeExpected(std::string_view name);

    QString m_folder;
    int m_fd = -1;
    int m_watch = -1; // -1 while quiet: the queue is kept, the folder not watched
    dev_t m_device = 0; // the watched folder's, to tell it from another at its path
    ino_t m_inode = 0;
    bool m_following = false; // every change since Restart was told
    bool m_unsupported = false; // a file system the watch cannot rely on
    std::deque<QByteArray> m_expected;
};

} // namespace Norvex::Tracking
