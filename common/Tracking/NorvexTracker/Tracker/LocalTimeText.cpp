#include "Tracking/NorvexTracker/Tracker/LocalTimeText_p.h"

#include <cstdlib>
#include <ctime>

namespace Norvex::Tracking {

namespace {

// Zones change their offset at whole quarter hours far apart; a quarter hour with the same
// offset at both ends has none in between.
constexpr qint64 WindowSeconds = 15 * 60;

qint64 FloorDiv(qint64 value, qint64 divisor)
{
    const qint64 quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

struct Civil
{
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// The proleptic Gregorian date and time of `seconds` since 1970-01-01T00:00:00, no zone.
Civil CivilFromSeconds(qint64 seconds)
{
    const qint64 days = FloorDiv(seconds, 86400);
    const qint64 rest = seconds - days * 86400;
    // Days to year, month and day, counted in 400-year eras from 0000-03-01.
    const qint64 shifted = days + 719468;
    const qint64 era = FloorDiv(shifted, 146097);
    const qint64 dayOfEra = shifted - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60)};
}

QString Format(const Civil& time)
{
    const int fields[] = {time.year / 100, time.year % 100, time.month, time.day,
                          time.hour,       time.minute,     time.second};
    const char separators[] = {'-', '-', 'T', ':', ':'}; // before the third field onwards
    QChar text[19];
    int at = 0;
    for (int i = 0; i < 7; ++i) {
        if (i > 1)
            text[at++] = QLatin1Char(separators[i - 2]);
        text[at++] = QLatin1Char(static_cast<char>('0' + fields[i] / 10));
        text[at++] = QLatin1Char(static_cast<char>('0' + fields[i] % 10));
    }
    return QString(text, at);
}

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool LocalTimeText::ZoneFile::operator==(const ZoneFile& other) const
{
    return exists == other.exists && device == other.device && inode == other.inode
        && SameTime(modified, other.modified) && SameTime(changed, other.changed) && size == other.size;
}

LocalTimeText::LocalTimeText(const char* zoneFile)
    : m_zoneFilePath(zoneFile)
    , m_zoneWatch(zoneFile)
{
}

QString LocalTimeText::IsoText(const QDateTime& time)
{
    if (!time.isValid() || time.timeSpec() != Qt::LocalTime)
        return time.toString(Qt::ISODate);
    const QDate date = time.date();
    const QTime clock = time.time();
    const int year = date.year();
    if (year < 0 || year > 9999)
        return time.toString(Qt::ISODate);
    return Format({year, date.month(), date.day(), clock.hour(), clock.minute(), clock.second()});
}

QString LocalTimeText::IsoText(qint64 msecsSinceEpoch)
{
    if (ZoneChanged()) {
        ::tzset(); // the C library reads the zone again only when asked to
        m_from = m_until = 0;
        m_lastSecond = NoSecond;
    }
    const qint64 seconds = FloorDiv(msecsSinceEpoch, 1000);
    if (seconds == m_lastSecond)
        return m_lastText;
    if ((seconds < m_from || seconds >= m_until) && !LearnOffsetAround(seconds))
        return IsoText(QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime));
    const Civil local = CivilFromSeconds(seconds + m_offset);
    if (local.year < 0 || local.year > 9999)
        return IsoText(QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime));
    m_lastSecond = seconds;
    m_lastText = Format(local);
    return m_lastText;
}

bool LocalTimeText::ZoneChanged()
{
    const char* tz = std::getenv("TZ");
    bool changed = !m_zoneKnown || (tz != nullptr) != m_hasTz || (tz && m_tz != tz);
    if (changed) {
        m_zoneKnown = true;
        m_hasTz = tz != nullptr;
        m_tz = tz ? tz : "";
    }
    if (!tz && ZoneFileChanged())
        changed = true;
    return changed;
}

bool LocalTimeText::ZoneFileChanged()
{
    if (m_zoneWatch.IsArmed() && !m_zoneWatch.MayHaveChanged())
        return false; // nothing happened on the path since the last look
    // Armed before the look, so a change right after it shows at the next call.
    if (m_armBeforeLook)
        m_armBeforeLook = m_zoneWatch.Arm();
    // Replaced (a new link or file) or rewritten: either shows here.
    ++m_zoneFileLooks;
    ZoneFile file;
    struct stat info;
    if (::stat(m_zoneFilePath.c_str(), &info) == 0) {
        file.exists = true;
        file.device = info.st_dev;
        file.inode = info.st_ino;
        file.modified = info.st_mtim;
        file.changed = info.st_ctim;
        file.size = info.st_size;
    }
    if (file == m_zoneFile)
        return false;
    m_zoneFile = file;
    if (!m_zoneWatch.IsArmed() && m_zoneFileLooks > 1)
        m_armBeforeLook = true;
    return true;
}

bool LocalTimeText::LearnOffsetAround(qint64 seconds)
{
    m_from = m_until = 0;
    const qint64 from = FloorDiv(seconds, WindowSeconds) * WindowSeconds;
    const qint64 until = from + WindowSeconds;
    if (from < 0)
        return false; // before 1970 Qt has rules of its own
    const time_t first = static_cast<time_t>(from);
    const time_t last = static_cast<time_t>(until - 1);
    struct tm atFirst;
    struct tm atLast;
    if (!::localtime_r(&first, &atFirst) || !::localtime_r(&last, &atLast) || atFirst.tm_gmtoff != atLast.tm_gmtoff)
        return false;
    // In a zone that counts leap seconds the offset alone does not give the wall time.
    const Civil expected = CivilFromSeconds(from + atFirst.tm_gmtoff);
    if (expected.year != atFirst.tm_year + 1900 || expected.month != atFirst.tm_mon + 1
        || expected.day != atFirst.tm_mday || expected.hour != atFirst.tm_hour || expected.minute != atFirst.tm_min
        || expected.second != atFirst.tm_sec)
        return false;
    m_from = from;
    m_until = until;
    m_offset = static_cast<int>(atFirst.tm_gmtoff);
    return true;
}

} // namespace Norvex::Tracking
