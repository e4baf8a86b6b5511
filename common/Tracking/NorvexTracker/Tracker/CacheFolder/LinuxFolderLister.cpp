#include "NorvexCacheFolderConfig.h"

// Built only where the system has the calls (see NorvexCacheFolderConfig.h).
#if NORVEX_CACHE_FOLDER_LINUX

#include "Tracking/NorvexTracker/Tracker/CacheFolder/LinuxFolderLister_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QFile>

#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

// Read with getdents64 itself: a count runs on every event, and opendir adds a stat and a
// buffer allocation of its own.
LinuxFolderLister::LinuxFolderLister(const QString& folder, bool followLink)
    : m_fd(::open(QFile::encodeName(folder).constData(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)))
{
}

LinuxFolderLister::~LinuxFolderLister()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LinuxFolderLister::IsOpen() const
{
    return m_fd >= 0;
}

bool LinuxFolderLister::Next(std::string_view& name)
{
    if (m_fd < 0)
        return false;
    for (;;) {
        if (m_next >= m_filled) {
            m_filled = ::getdents64(m_fd, m_buffer, sizeof m_buffer);
            m_next = 0;
            if (m_filled <= 0)
                return false;
        }
        m_entry = reinterpret_cast<const dirent64*>(m_buffer + m_next);
        m_next += m_entry->d_reclen;
        const char* entry = m_entry->d_name;
        // "." and "..", which the portable backend never shows either.
        if (entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0')))
            continue;
        name = std::string_view(entry);
        return true;
    }
}

// The entry type saves a stat per entry on file systems that report it.
FolderLister::Kind LinuxFolderLister::CurrentKind()
{
    if (m_entry->d_type == DT_REG)
        return Kind::Regular;
    if (m_entry->d_type != DT_LNK && m_entry->d_type != DT_UNKNOWN)
        return Kind::Other;
    struct stat info;
    if (::fstatat(m_fd, m_entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Other;
    if (!S_ISLNK(info.st_mode))
        return S_ISREG(info.st_mode) ? Kind::Regular : Kind::Other;
    if (::fstatat(m_fd, m_entry->d_name, &info, 0) != 0)
        return Kind::Other;
    return S_ISREG(info.st_mode) ? Kind::LinkToRegular : Kind::Other;
}

bool LinuxFolderLister::CurrentIsLink()
{
    if (m_entry->d_type != DT_UNKNOWN)
        return m_entry->d_type == DT_LNK;
    struct stat info;
    return ::fstatat(m_fd, m_entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Looked up relative to the open folder: no path walk, and lock files are rare, so this is
// mostly one cached negative lookup per document.
bool LinuxFolderLister::HasLockFile(const char* name) const
{
    constexpr auto& suffix = CacheFolder::LockSuffix;
    char lockName[NAME_MAX + sizeof suffix];
    const size_t length = std::strlen(name);
    if (length + sizeof suffix > sizeof lockName)
        return false; // the lock's name would be too long to exist
    std::memcpy(lockName, name, length);
    std::memcpy(lockName + length, suffix, sizeof suffix);
    struct stat info;
    return ::fstatat(m_fd, lockName, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

qint64 LinuxFolderLister::StoredNs(const char* name) const
{
    struct statx info;
    if (::statx(m_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &info) != 0)
        return 0;
    const struct statx_timestamp& time = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    return static_cast<qint64>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool LinuxFolderLister::Remove(const char* name) const
{
    return ::unlinkat(m_fd, name, 0) == 0;
}

} // namespace Norvex::Tracking

#endif
