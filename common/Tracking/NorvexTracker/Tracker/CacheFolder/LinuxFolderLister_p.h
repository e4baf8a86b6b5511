#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderLister_p.h"

#include <QString>

#include <dirent.h>
#include <sys/types.h>

namespace Norvex::Tracking {

// The Linux backend's lister: the folder read with getdents64 in large chunks, entries looked
// up relative to the open folder, which is what keeps a count on every event cheap.
class LinuxFolderLister : public FolderLister
{
public:
    LinuxFolderLister(const QString& folder, bool followLink);
    ~LinuxFolderLister() override;
    LinuxFolderLister(const LinuxFolderLister&) = delete;
    LinuxFolderLister& operator=(const LinuxFolderLister&) = delete;

    bool IsOpen() const override;
    bool Next(std::string_view& name) override;
    Kind CurrentKind() override;
    bool CurrentIsLink() override;
    bool HasLockFile(const char* name) const override;
    qint64 StoredNs(const char* name) const override;
    bool Remove(const char* name) const override;

private:
    int m_fd = -1;
    ssize_t m_filled = 0;
    ssize_t m_next = 0;
    const dirent64* m_entry = nullptr;
    // Some 150 entries a read. A read holds the folder's lock in the kernel, which every new
    // name in the folder waits for: in a folder of 20,000 a read of 32 KiB took half a
    // millisecond, one of 8 KiB a fifth of that, and reading all of it costs the same.
    alignas(dirent64) char m_buffer[8192];
};

} // namespace Norvex::Tracking
