#include "Tracking/NorvexTracker/Tracker/CacheFolder/PortableFolderLister_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace Norvex::Tracking {

PortableFolderLister::PortableFolderLister(const QString& folder, bool followLink)
    : m_prefix(CacheFolder::PathPrefix(folder))
    , m_followLink(followLink)
{
    const QFileInfo info(folder);
    if (info.isDir() && (followLink || !info.isSymLink()))
        m_iterator = std::make_unique<QDirIterator>(
            folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

PortableFolderLister::~PortableFolderLister() = default;

bool PortableFolderLister::IsOpen() const
{
    return m_iterator != nullptr;
}

bool PortableFolderLister::Next(std::string_view& name)
{
    if (!m_iterator || !m_iterator->hasNext())
        return false;
    m_iterator->next();
    m_name = QFile::encodeName(m_iterator->fileName());
    name = std::string_view(m_name.constData(), static_cast<size_t>(m_name.size()));
    return true;
}

FolderLister::Kind PortableFolderLister::CurrentKind()
{
    const QFileInfo info = m_iterator->fileInfo();
    if (info.isSymLink())
        return info.exists() && info.isFile() ? Kind::LinkToRegular : Kind::Other;
    return info.isFile() ? Kind::Regular : Kind::Other;
}

bool PortableFolderLister::CurrentIsLink()
{
    return m_iterator->fileInfo().isSymLink();
}

bool PortableFolderLister::HasLockFile(const char* name) const
{
    const QFileInfo lock(m_prefix + QFile::decodeName(name) + QLatin1String(CacheFolder::LockSuffix));
    return lock.exists() || lock.isSymLink();
}

qint64 PortableFolderLister::StoredNs(const char* name) const
{
    const QFileInfo info(m_prefix + QFile::decodeName(name));
    QDateTime time = info.birthTime();
    if (!time.isValid())
        time = info.metadataChangeTime();
    return time.isValid() ? time.toMSecsSinceEpoch() * 1000000 : 0;
}

bool PortableFolderLister::Remove(const char* name) const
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

} // namespace Norvex::Tracking
