#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/AutotestExport_p.h"
#include "Tracking/NorvexTracker/Tracker/ZoneWatch_p.h"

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
// transitions. Whether /etc/localtime is another one is told by its stat(2), taken only when
// a ZoneWatch on the path has seen something happen there (one read(2) per moment), or on
// every moment where the path cannot be watched. Not thread-safe: the manager uses it under
// its lock.
class LocalTimeText
{
public:
    // Where the C library takes the zone from when TZ is not set.
    static constexpr char DefaultZoneFile[] = "/etc/localtime";

    // `zoneFile` is watched and compared instead of /etc/localtime: for tests only, since the
    // C library reads /etc/localtime whatever it is.
    explicit LocalTimeText(const char* zoneFile = DefaultZoneFile);

    QString IsoText(qint64 msecsSinceEpoch);

    // What IsoText gives for a QDateTime of any Qt::TimeSpec: as toString(Qt::ISODate), written
    // directly for the usual local time.
    static QString IsoText(const QDateTime& time);

    // How many times the zone file was looked at (stat) so far.
    NORVEX_AUTOTEST_EXPORT quint64 ZoneFileLooksForTesting() const { return m_zoneFileLooks; }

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
    bool ZoneFileChanged();
    // Finds the offset that holds for the quarter hour around `seconds`; false when that
    // quarter hour has a transition (or the zone counts leap seconds), which Qt then handles.
    bool LearnOffsetAround(qint64 seconds);

    static constexpr qint64 NoSecond = std::numeric_limits<qint64>::min();

    bool m_zoneKnown = false;
    bool m_hasTz = false;
    std::string m_tz;
    std::string m_zoneFilePath;
    ZoneFile m_zoneFile;
    // Armed before each look at the zone file; while it stays quiet no look is needed.
    ZoneWatch m_zoneWatch;
    // Whether the next look arms the watch first: not after the path could not be watched,
    // until a later look finds another zone file (the path may be watchable now).
    bool m_armBeforeLook = true;
    quint64 m_zoneFileLooks = 0;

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
