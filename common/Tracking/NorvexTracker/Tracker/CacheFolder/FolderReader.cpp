#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderReader_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>

#if NORVEX_CACHE_FOLDER_LINUX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#endif

namespace Norvex::Tracking {

#if NORVEX_CACHE_FOLDER_LINUX

// Read with getdents64 itself: a count runs on every event, and opendir adds a stat and a
// buffer allocation of its own.
FolderReader::FolderReader(const QString& folder, bool followLink)
    : m_fd(::open(QFile::encodeName(folder).constData(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)))
{
}

FolderReader::~FolderReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FolderReader::IsOpen() const
{
    return m_fd >= 0;
}

bool FolderReader::Next(std::string_view& name)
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
FolderReader::Kind FolderReader::CurrentKind()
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

bool FolderReader::CurrentIsLink()
{
    if (m_entry->d_type != DT_UNKNOWN)
        return m_entry->d_type == DT_LNK;
    struct stat info;
    return ::fstatat(m_fd, m_entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Looked up relative to the open folder: no path walk, and lock files are rare, so this is
// mostly one cached negative lookup per document.
bool FolderReader::HasLockFile(const char* name) const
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

qint64 FolderReader::StoredNs(const char* name) const
{
    struct statx info;
    if (::statx(m_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &info) != 0)
        return 0;
    const struct statx_timestamp& time = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    return static_cast<qint64>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool FolderReader::Remove(const char* name) const
{
    return ::unlinkat(m_fd, name, 0) == 0;
}

#else

FolderReader::FolderReader(const QString& folder, bool followLink)
    : m_prefix(CacheFolder::PathPrefix(folder))
    , m_followLink(followLink)
{
    const QFileInfo info(folder);
    if (info.isDir() && (followLink || !info.isSymLink()))
        m_iterator = std::make_unique<QDirIterator>(
            folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

FolderReader::~FolderReader() = default;

bool FolderReader::IsOpen() const
{
    return m_iterator != nullptr;
}

bool FolderReader::Next(std::string_view& name)
{
    if (!m_iterator || !m_iterator->hasNext())
        return false;
    m_iterator->next();
    m_name = QFile::encodeName(m_iterator->fileName());
    name = std::string_view(m_name.constData(), static_cast<size_t>(m_name.size()));
    return true;
}

FolderReader::Kind FolderReader::CurrentKind()
{
    const QFileInfo info = m_iterator->fileInfo();
    if (info.isSymLink())
        return info.exists() && info.isFile() ? Kind::LinkToRegular : Kind::Other;
    return info.isFile() ? Kind::Regular : Kind::Other;
}

bool FolderReader::CurrentIsLink()
{
    return m_iterator->fileInfo().isSymLink();
}

bool FolderReader::HasLockFile(const char* name) const
{
    const QFileInfo lock(m_prefix + QFile::decodeName(name) + QLatin1String(CacheFolder::LockSuffix));
    return lock.exists() || lock.isSymLink();
}

qint64 FolderReader::StoredNs(const char* name) const
{
    const QFileInfo info(m_prefix + QFile::decodeName(name));
    QDateTime time = info.birthTime();
    if (!time.isValid())
        time = info.metadataChangeTime();
    return time.isValid() ? time.toMSecsSinceEpoch() * 1000000 : 0;
}

bool FolderReader::Remove(const char* name) const
{
    // The portable way has no folder held open: a path looked up anew, checked first.
    const QString path = m_prefix + QFile::decodeName(name);
    if (!m_followLink && QFileInfo(m_prefix.chopped(1)).isSymLink()) {
        errno = ELOOP;
        return false;
    }
    if (QFile::remove(path))
        return true;
    errno = QFileInfo::exists(path) ? EACCES : ENOENT;
    return false;
}

#endif

} // namespace Norvex::Tracking
