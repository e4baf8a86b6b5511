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

#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

namespace Norvex::Tracking {

// The cache folder held open, with this process's descriptor folder (/proc/self/fd), so a
// document can be made, looked up and named relative to them: no walk of the folder's path
// for each of those calls. The Linux backend's: the portable one names documents by path, and
// where /proc is not mounted Open fails and the cache takes the portable way for that event.
//
// Shared by the stores in progress: a store that finds the folder replaced opens the new one,
// and the old descriptors close only when the last store using them is done.
class OpenFolder
{
public:
    // Opens `folder`; null, with `error` set to the errno, when it or the descriptor folder
    // cannot be opened.
    static std::shared_ptr<const OpenFolder> Open(const QByteArray& folder, int& error);

    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Whether `info`, a stat of the folder's path taken just now, is the folder held here,
    // and this is still the process that opened it: a child made by fork has descriptors of
    // its own under the same numbers.
    bool IsCurrent(const struct stat& info) const;

    int Folder() const { return m_folder; }
    // The descriptor folder: "<fd>" in it names the file open under that descriptor.
    int Descriptors() const { return m_descriptors; }

private:
    OpenFolder() = default;

    int m_folder = -1;
    int m_descriptors = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    pid_t m_process = 0;
};

} // namespace Norvex::Tracking
