#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// Longer than any record we write ("<13 digits> <4 digits>\n"), shorter than any harm.
constexpr int MaxRecordBytes = 64;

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
    const QByteArray text = QByteArray::number(qMax<qint64>(0, askedAtMs)) + ' '
                            + QByteArray::number(qBound<qint64>(0, seconds, MaxWaitSeconds)) + '\n';
    return CacheFolder::WriteRecord(folder, FileName, text, error);
}

bool RetryAfterMarker::Read(const QString& folder, qint64& askedAtMs, qint64& seconds)
{
    QByteArray text;
    if (CacheFolder::ReadRecord(folder, FileName, MaxRecordBytes, text) != 0 || !text.endsWith('\n'))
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
    ::unlink(QFile::encodeName(CacheFolder::PathPrefix(folder) + QLatin1String(FileName)).constData());
}

} // namespace Norvex::Tracking
