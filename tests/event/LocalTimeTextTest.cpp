#include "ZoneScope.h"

#include "Tracking/NorvexTracker/Tracker/LocalTimeText_p.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using Norvex::Tracking::LocalTimeText;

namespace {

qint64 Utc(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC).toMSecsSinceEpoch();
}

// Zones given by rule, so the test needs no zone database: central Europe, US east coast
// (both with daylight-saving time), a zone three quarters of an hour off, and one whose
// clocks change at an odd second.
constexpr const char* RuleZones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0545>-5:45",
                                     "XST-1XDT,M3.5.0/2:07:31,M10.5.0/3:07:31"};

TEST(LocalTimeText, AgreesWithQtAcrossDaylightSavingTransitions)
{
    for (const char* zone : RuleZones) {
        const ZoneScope scope(zone);
        // Each transition of 2024 in these zones, walked over second by second and then
        // minute by minute in either direction, as a stream of events would meet it.
        for (const qint64 around : {Utc(2024, 3, 31, 1, 0), Utc(2024, 10, 27, 1, 0), Utc(2024, 3, 10, 7, 0),
                                    Utc(2024, 11, 3, 6, 0), Utc(2024, 3, 31, 1, 7, 31), Utc(2024, 10, 27, 1, 7, 31)}) {
            LocalTimeText forward;
            for (qint64 ms = around - 5000; ms <= around + 5000; ms += 250)
                ASSERT_EQ(forward.IsoText(ms), ZoneScope::QtText(ms)) << zone << " at " << ms;
            for (qint64 ms = around - 3600 * 1000; ms <= around + 3600 * 1000; ms += 60 * 1000 + 7)
                ASSERT_EQ(forward.IsoText(ms), ZoneScope::QtText(ms)) << zone << " at " << ms;
            LocalTimeText backward;
            for (qint64 ms = around + 3600 * 1000; ms >= around - 3600 * 1000; ms -= 60 * 1000 + 7)
                ASSERT_EQ(backward.IsoText(ms), ZoneScope::QtText(ms)) << zone << " at " << ms;
        }
    }
}

TEST(LocalTimeText, IsExactRightAfterTheTimeZoneChanges)
{
    const qint64 now = Utc(2024, 7, 1, 12, 0, 30) + 123;
    LocalTimeText text;
    const ZoneScope scope("UTC0");
    EXPECT_EQ(text.IsoText(now), QStringLiteral("2024-07-01T12:00:30"));
    // The same second in another zone, asked of the same object: nothing of the old zone stays.
    ZoneScope::Set(RuleZones[0]);
    EXPECT_EQ(text.IsoText(now), QStringLiteral("2024-07-01T14:00:30"));
    ZoneScope::Set(RuleZones[1]);
    EXPECT_EQ(text.IsoText(now + 1), QStringLiteral("2024-07-01T08:00:30"));
    ZoneScope::Set(RuleZones[2]);
    EXPECT_EQ(text.IsoText(now + 2), QStringLiteral("2024-07-01T17:45:30"));
    // Without TZ the system's zone applies, whatever it is here.
    ZoneScope::Set(nullptr);
    EXPECT_EQ(text.IsoText(now + 3), ZoneScope::QtText(now + 3));
    ZoneScope::Set("");
    EXPECT_EQ(text.IsoText(now + 4), ZoneScope::QtText(now + 4));
}

TEST(LocalTimeText, GivenTimesAreWrittenAsQtWritesThem)
{
    const ZoneScope scope(RuleZones[0]);
    const QDateTime local(QDate(2024, 5, 6), QTime(7, 8, 9, 999), Qt::LocalTime);
    EXPECT_EQ(LocalTimeText::IsoText(local), QStringLiteral("2024-05-06T07:08:09"));
    const QDateTime utc(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    EXPECT_EQ(LocalTimeText::IsoText(utc), utc.toString(Qt::ISODate));
    EXPECT_EQ(LocalTimeText::IsoText(QDateTime()), QDateTime().toString(Qt::ISODate));
    // Moments before 1970 and far ahead go through Qt as well.
    LocalTimeText text;
    for (const qint64 ms : {qint64(-1), qint64(-86400001), Utc(1969, 12, 31, 23, 59, 59), Utc(2100, 2, 28, 23, 0)})
        EXPECT_EQ(text.IsoText(ms), ZoneScope::QtText(ms)) << ms;
}

} // namespace
