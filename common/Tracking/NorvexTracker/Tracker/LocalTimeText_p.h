#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QDateTime>
#include <QString>

#include <limits>
#include <string>

#include <sys/stat.h>

namespace Norvex::Tracking {

// The local time of a moment as QDateTime::toString(Qt::ISODate) writes a local time,
// yyyy-MM-ddTHH:mm:ss, for one stream of moments close to each other: a manager's events.
//
// Qt asks the C library about the time zone on every conversion (each time a stat of the zone
// file and a run through the zone's rules). This keeps the offset from UTC of the quarter
// hour around the last moment instead, and looks at the zone again only when it can have
// changed: another TZ value, or, without TZ, another /etc/localtime (what the C library itself
// checks). So the text stays exact right after a time-zone change and across daylight-saving
// transitions. Not thread-safe: the manager uses it under its lock.
class LocalTimeText
{
public:
    QString IsoText(qint64 msecsSinceEpoch);

    // What IsoText gives for a QDateTime of any Qt::TimeSpec: as toString(Qt::ISODate), written
    // directly for the usual local time.
    static QString IsoText(const QDateTime& time);

private:
    struct ZoneFile
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        timespec changed{};
        off_t size = 0;
        bool operator==(const ZoneFile& other) const;
    };

    bool ZoneChanged();
    // Finds the offset that holds for the quarter hour around `seconds`; false when that
    // quarter hour has a transition (or the zone counts leap seconds), which Qt then handles.
    bool LearnOffsetAround(qint64 seconds);

    static constexpr qint64 NoSecond = std::numeric_limits<qint64>::min();

    bool m_zoneKnown = false;
    bool m_hasTz = false;
    std::string m_tz;
    ZoneFile m_zoneFile;

    // The offset from UTC, in seconds, that holds from m_from up to m_until (seconds since
    // the epoch, UTC); an empty range when nothing is known.
    qint64 m_from = 0;
    qint64 m_until = 0;
    int m_offset = 0;

    // The text of the last second, shared by the events of that second.
    qint64 m_lastSecond = NoSecond;
    QString m_lastText;
};

} // namespace Norvex::Tracking
