#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace Norvex::Tracking {

namespace {

constexpr char PendingText[] = "PENDING";
constexpr char RevokedText[] = "REVOKED";

} // namespace

bool ConsentMarker::Write(const QString& folder, TrackingConsent consent, QString* error)
{
    if (consent == TrackingConsent::Given) {
        const QByteArray path = QFile::encodeName(CacheFolder::PathPrefix(folder) + QLatin1String(FileName));
        if (::unlink(path.constData()) == 0 || errno == ENOENT)
            return true;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return CacheFolder::WriteRecord(folder, FileName,
                                    consent == TrackingConsent::Revoked ? RevokedText : PendingText, error);
}

TrackingConsent ConsentMarker::Read(const QString& folder)
{
    // Neither a link nor a pipe standing at the marker's name can hold a sender or the host.
    QByteArray text;
    const int result = CacheFolder::ReadRecord(folder, FileName, 16, text);
    if (result == ENOENT)
        return TrackingConsent::Given;
    return result == 0 && text == RevokedText ? TrackingConsent::Revoked : TrackingConsent::Pending;
}

void ConsentMarker::PurgeDocuments(const QString& folder, int& deleted, int& locked)
{
    CacheFolder::Purge(folder, deleted, locked);
}

} // namespace Norvex::Tracking
