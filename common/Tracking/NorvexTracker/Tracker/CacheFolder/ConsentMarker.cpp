#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

constexpr char PendingText[] = "PENDING";
constexpr char RevokedText[] = "REVOKED";

QString MarkerPath(const QString& folder)
{
    return folder + QLatin1Char('/') + QLatin1String(ConsentMarker::FileName);
}

QString SystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}


} // namespace

bool ConsentMarker::Write(const QString& folder, TrackingConsent consent, QString* error)
{
    const QByteArray path = QFile::encodeName(MarkerPath(folder));
    if (consent == TrackingConsent::Given) {
        if (::unlink(path.constData()) == 0 || errno == ENOENT)
            return true;
        if (error)
            *error = SystemError();
        return false;
    }

    const char* text = consent == TrackingConsent::Revoked ? RevokedText : PendingText;
    const QByteArray temporary = path + ".tmp" + QByteArray::number(static_cast<qint64>(::getpid()));
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          CacheFolder::PrivateFileMode);
    if (fd < 0) {
        if (error)
            *error = SystemError();
        return false;
    }
    const ssize_t length = static_cast<ssize_t>(std::strlen(text));
    bool ok = ::write(fd, text, static_cast<size_t>(length)) == length;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.constData(), path.constData()) == 0;
    if (!ok) {
        if (error)
            *error = SystemError();
        ::unlink(temporary.constData());
    }
    return ok;
}

TrackingConsent ConsentMarker::Read(const QString& folder)
{
    const QByteArray path = QFile::encodeName(MarkerPath(folder));
    // Non-blocking, so a pipe standing at the marker's name cannot hold a sender or the host.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? TrackingConsent::Given : TrackingConsent::Pending;
    char text[16] = {};
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length == static_cast<ssize_t>(sizeof RevokedText - 1)
        && std::memcmp(text, RevokedText, sizeof RevokedText - 1) == 0)
        return TrackingConsent::Revoked;
    return TrackingConsent::Pending;
}

void ConsentMarker::PurgeDocuments(const QString& folder, int& deleted, int& locked)
{
    CacheFolder::Purge(folder, deleted, locked);
}

} // namespace Norvex::Tracking
