#include "Tracking/NorvexTracker/Tracker/EventIdentity_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace Norvex::Tracking {

namespace {

QByteArray Shortened(const QByteArray& digest)
{
    return digest.left(EventIdentity::IdLength / 2).toHex();
}

} // namespace

EventIdentity::EventIdentity(const QString& cacheFolder)
{
    const QFileInfo folder(QDir::cleanPath(cacheFolder));
    // Product key and version folder, with a separator no folder name holds.
    m_folderKey = QFileInfo(folder.path()).fileName().toUtf8() + '/' + folder.fileName().toUtf8() + '/';
}

QByteArray EventIdentity::EventId(const QString& fileName, const QString& document) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(m_folderKey);
    hash.addData(fileName.toUtf8());
    // The name cannot hold a NUL, so name and text cannot be shifted into each other.
    hash.addData(QByteArray(1, '\0'));
    hash.addData(document.toUtf8());
    return Shortened(hash.result());
}

QByteArray EventIdentity::PackageId(const QByteArrayList& eventIds)
{
    return Shortened(QCryptographicHash::hash(eventIds.join(','), QCryptographicHash::Sha256));
}

} // namespace Norvex::Tracking
