#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// Longer than any record we write ("<13 digits> <4 digits>\n"), shorter than any harm.
constexpr int MaxRecordBytes = 64;

QByteArray RecordPath(const QString& folder)
{
    return QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(RetryAfterMarker::FileName));
}

// A decimal number of at most 18 digits, nothing else.
bool ReadNumber(const QByteArray& text, qint64& number)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    return true;
}

} // namespace

bool RetryAfterMarker::Write(const QString& folder, qint64 askedAtMs, qint64 seconds, QString* error)
{
    const QByteArray path = RecordPath(folder);
    const QByteArray text = QByteArray::number(qMax<qint64>(0, askedAtMs)) + ' '
                            + QByteArray::number(qBound<qint64>(0, seconds, MaxWaitSeconds)) + '\n';
    // Our own temporary name: one left by an earlier process of the same id is no one's.
    const QByteArray temporary = path + ".tmp" + QByteArray::number(static_cast<qint64>(::getpid()));
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          CacheFolder::PrivateFileMode);
    bool ok = fd >= 0;
    if (ok) {
        ::fchmod(fd, CacheFolder::PrivateFileMode); // whatever the umask let through
        ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temporary.constData(), path.constData()) == 0;
    }
    if (!ok) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::unlink(temporary.constData());
    }
    return ok;
}

bool RetryAfterMarker::Read(const QString& folder, qint64& askedAtMs, qint64& seconds)
{
    // Not following a link, and not waiting on a pipe someone put there.
    const int fd = ::open(RecordPath(folder).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status {};
    char bytes[MaxRecordBytes + 1];
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= MaxRecordBytes)
        length = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    if (length <= 0 || length > MaxRecordBytes)
        return false;
    QByteArray text(bytes, static_cast<int>(length));
    if (!text.endsWith('\n'))
        return false;
    text.chop(1);
    const QList<QByteArray> fields = text.split(' ');
    if (fields.size() != 2 || !ReadNumber(fields.at(0), askedAtMs) || !ReadNumber(fields.at(1), seconds))
        return false;
    seconds = qMin(seconds, MaxWaitSeconds);
    return true;
}

qint64 RetryAfterMarker::RemainingMs(const QString& folder, qint64 nowMs)
{
    qint64 askedAtMs = 0;
    qint64 seconds = 0;
    if (!Read(folder, askedAtMs, seconds) || askedAtMs > nowMs)
        return 0;
    return qMax<qint64>(0, askedAtMs + seconds * 1000 - nowMs);
}

void RetryAfterMarker::Clear(const QString& folder)
{
    ::unlink(RecordPath(folder).constData());
}

} // namespace Norvex::Tracking
