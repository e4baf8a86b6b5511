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

namespace Norvex::Tracking {

// Tells whether a folder's entries changed since a moment we looked at it, other than by the
// entries we announced ourselves. With it the cache need not read its folder again on every
// event while nobody else touches the folder (inotify). Where the folder cannot be watched
// reliably (no inotify, or a file system whose changes by other machines go unreported, such
// as a network share), the watch is inactive and never says the folder is quiet.
//
// Not thread-safe; the cache uses it under its name lock.
class FolderWatch
{
public:
    explicit FolderWatch(const QString& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // From now on: forgets what happened so far (and watches the folder again when it had
    // been replaced). True when the folder is watched.
    bool Restart();

    // The entry `name` is about to be created by us; its creation is not a change by others.
    void Expect(const QByteArray& name);

    // Whether, since Restart, nothing but the expected creations happened; `created` gets
    // how many of those came. Both refer to the time since the previous call.
    bool IsQuiet(int& created);

    // Whether inotify reports every change made on the file system that holds `path`,
    // whoever makes it (a local file system). False when `path` cannot be looked up, and
    // always without inotify. The zone watch relies on the same list.
    static bool ReportsAllChanges(const char* path);

private:
    void Stop();

    QString m_folder;
    int m_fd = -1;
    int m_watch = -1;
    bool m_quiet = false;
    bool m_unsupported = false; // a file system the watch cannot rely on
    std::deque<QByteArray> m_expected;
};

} // namespace Norvex::Tracking
