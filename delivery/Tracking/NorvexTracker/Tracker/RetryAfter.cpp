#include "Tracking/NorvexTracker/Tracker/RetryAfter_p.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QTime>
#include <QTimeZone>

#include <limits>

namespace Norvex::Tracking {

namespace {

// Far beyond any bound a caller holds it to, and far from overflowing when turned into ms.
constexpr qint64 LargestSeconds = qint64(1) << 40;

const char* const ShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const LongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigits(const QByteArray& text, int count)
{
    if (text.size() != count)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool IsOneOf(const QByteArray& text, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (text == names[i])
            return true;
    }
    return false;
}

int Month(const QByteArray& text)
{
    for (int i = 0; i < 12; ++i) {
        if (text == Months[i])
            return i + 1;
    }
    return 0;
}

// "HH:MM:SS"; a leap second counts as the last second of its minute.
std::optional<QTime> ReadTime(const QByteArray& text)
{
    const QList<QByteArray> parts = text.split(':');
    if (parts.size() != 3 || !IsDigits(parts[0], 2) || !IsDigits(parts[1], 2) || !IsDigits(parts[2], 2))
        return std::nullopt;
    const int seconds = parts[2].toInt();
    const QTime time(parts[0].toInt(), parts[1].toInt(), seconds == 60 ? 59 : seconds);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

std::optional<qint64> Utc(int year, int month, int day, const std::optional<QTime>& time)
{
    const QDate date(year, month, day);
    if (!date.isValid() || !time)
        return std::nullopt;
    return QDateTime(date, *time, QTimeZone::utc()).toMSecsSinceEpoch();
}

} // namespace

std::optional<qint64> RetryAfter::DateMs(const QByteArray& text)
{
    // Fields are separated by single blanks, except asctime's day of the month, which a
    // blank pads to two places.
    const QList<QByteArray> fields = text.split(' ');
    if (fields.size() == 6 && fields[0].endsWith(',') && IsOneOf(fields[0].chopped(1), ShortDays, 7)
        && IsDigits(fields[1], 2) && Month(fields[2]) && IsDigits(fields[3], 4) && fields[5] == "GMT")
        return Utc(fields[3].toInt(), Month(fields[2]), fields[1].toInt(), ReadTime(fields[4]));
    if (fields.size() == 4 && fields[0].endsWith(',') && IsOneOf(fields[0].chopped(1), LongDays, 7)
        && fields[3] == "GMT") {
        const QList<QByteArray> date = fields[1].split('-');
        if (date.size() != 3 || !IsDigits(date[0], 2) || !Month(date[1]) || !IsDigits(date[2], 2))
            return std::nullopt;
        // A two-digit year more than 50 years ahead is the latest past year ending so.
        const int thisYear = QDateTime::currentDateTimeUtc().date().year();
        int year = thisYear / 100 * 100 + date[2].toInt();
        if (year > thisYear + 50)
            year -= 100;
        else if (year <= thisYear - 50)
            year += 100;
        return Utc(year, Month(date[1]), date[0].toInt(), ReadTime(fields[2]));
    }
    QList<QByteArray> asctime = fields;
    if (asctime.size() == 6 && asctime[2].isEmpty() && IsDigits(asctime[3], 1))
        asctime.removeAt(2);
    else if (asctime.size() == 5 && !IsDigits(asctime[2], 2))
        return std::nullopt;
    if (asctime.size() == 5 && IsOneOf(asctime[0], ShortDays, 7) && Month(asctime[1])
        && (IsDigits(asctime[2], 1) || IsDigits(asctime[2], 2)) && IsDigits(asctime[4], 4))
        return Utc(asctime[4].toInt(), Month(asctime[1]), asctime[2].toInt(), ReadTime(asctime[3]));
    return std::nullopt;
}

std::optional<qint64> RetryAfter::Seconds(const QByteArray& value, qint64 nowMs)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool digits = true;
    for (const char c : text)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        qint64 seconds = 0;
        for (const char c : text) {
            seconds = seconds * 10 + (c - '0');
            if (seconds >= LargestSeconds)
                return LargestSeconds;
        }
        return seconds;
    }
    const std::optional<qint64> date = DateMs(text);
    if (!date)
        return std::nullopt;
    if (*date <= nowMs)
        return 0;
    return qMin(LargestSeconds, (*date - nowMs + 999) / 1000);
}

} // namespace Norvex::Tracking
