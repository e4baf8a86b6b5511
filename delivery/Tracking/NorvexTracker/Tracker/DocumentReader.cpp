#include "Tracking/NorvexTracker/Tracker/DocumentReader_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/DocumentDevice_p.h"
#include "Tracking/NorvexTracker/Tracker/DocumentScanner_p.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// Documents up to this size are read whole before they are parsed; larger ones are parsed
// as they are read.
constexpr qint64 WholeReadBytes = 1024 * 1024;

// Whether a document in the writer's shape is taken as it is; off, every document is read and
// written out again (the same text either way, only slower).
constexpr bool UseScanner = true;

} // namespace

DocumentReader::Result DocumentReader::Read(const QString& path, qint64 limit, int open)
{
    return Read(path, limit, false, open);
}

DocumentReader::Result DocumentReader::ReadText(const QString& path, qint64 limit, int open)
{
    return Read(path, limit, true, open);
}

int DocumentReader::Open(const QString& path, int open)
{
    if (open >= 0) {
        // A descriptor of our own for the device to close; read from the start, as the
        // same document may be read a second time.
        const int fd = ::fcntl(open, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
    }
    // Plain calls: Qt's file class asks for the file's status three times on the way.
    return CacheFolder::OpenDocument(QFile::encodeName(path));
}

DocumentReader::Result DocumentReader::Read(const QString& path, qint64 limit, bool text, int open)
{
    const int fd = Open(path, open);
    if (fd < 0)
        return {Outcome::Missing, {}, {}};
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {Outcome::NotRegular, {}, {}};
    }
    if (info.st_size > limit) {
        ::close(fd);
        return {Outcome::TooLarge, {}, {}};
    }

    DocumentDevice device(fd, limit);
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QString whole;
    if (info.st_size <= WholeReadBytes) {
        // The usual document: read whole and parsed as text, the quickest way.
        const QByteArray bytes = device.readAll();
        if (device.ReadFailed())
            return {Outcome::ReadFailed, {}, {}};
        if (device.Exceeded())
            return {Outcome::TooLarge, {}, {}};
        whole = QString::fromUtf8(bytes);
        if (text && UseScanner && DocumentScanner::IsWritten(whole))
            return {Outcome::Read, {}, whole};
    }

    // The document carries no time, so the event gets a fixed one: asking for the current
    // local time would cost time-zone look-ups for every document read.
    static const QDateTime noTime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    auto event = QSharedPointer<TraceableEvent>::create(QString(), noTime);
    // A larger one is parsed as it is read: it is never also held whole as bytes and text.
    const bool parsed = info.st_size <= WholeReadBytes ? event->FromXml(whole) : event->FromXml(&device);
    if (device.ReadFailed())
        return {Outcome::ReadFailed, {}, {}};
    if (device.Exceeded())
        return {Outcome::TooLarge, {}, {}};
    if (!parsed)
        return {Outcome::Unparsable, {}, {}};
    if (text)
        return {Outcome::Read, {}, event->ToXml()};
    return {Outcome::Read, event, {}};
}

} // namespace Norvex::Tracking
