#include "Tracking/NorvexTracker/Tracker/OpenFolder_p.h"

#include "NorvexCacheFolderConfig.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Norvex::Tracking {

std::shared_ptr<const OpenFolder> OpenFolder::Open(const QByteArray& folder, int& error)
{
#if NORVEX_CACHE_FOLDER_LINUX
    std::shared_ptr<OpenFolder> open(new OpenFolder);
    open->m_folder = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (open->m_folder < 0) {
        error = errno;
        return nullptr;
    }
    // "self" is resolved now: this stays the opening process's folder, also in a forked child.
    open->m_descriptors = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (open->m_descriptors < 0 || ::fstat(open->m_folder, &info) != 0) {
        error = errno;
        return nullptr;
    }
    open->m_device = info.st_dev;
    open->m_inode = info.st_ino;
    open->m_process = ::getpid();
    return open;
#else
    // Only the Linux backend publishes through an open folder.
    static_cast<void>(folder);
    error = ENOTSUP;
    return nullptr;
#endif
}

OpenFolder::~OpenFolder()
{
    if (m_folder >= 0)
        ::close(m_folder);
    if (m_descriptors >= 0)
        ::close(m_descriptors);
}

bool OpenFolder::IsCurrent(const struct stat& info) const
{
    return info.st_dev == m_device && info.st_ino == m_inode && ::getpid() == m_process;
}

} // namespace Norvex::Tracking
