/*
 * Checks that an event keeps one value per key, sorts its keys by code unit, and stamps a moment
 * as UTC milliseconds, while an event given no time holds the current local time.
 */
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <gtest/gtest.h>

using Norvex::Tracking::TraceableEvent;

namespace {

TEST(TraceableEvent, SetParameterReplacesTheValueOfAnExistingKey)
{
    TraceableEvent event(QStringLiteral("E"));
    event.SetParameter(QStringLiteral("a"), QStringLiteral("1"));
    event.SetParameter(QStringLiteral("a"), QStringLiteral("2"));
    ASSERT_EQ(event.GetParameters().size(), 1);
    EXPECT_EQ(event.GetParameters().value(QStringLiteral("a")), QStringLiteral("2"));
}

TEST(TraceableEvent, KeysAreCaseSensitiveAndOrderedByCodeUnits)
{
    TraceableEvent event(QString{});
    // Added out of order, the keys must come back sorted: empty first, then H (0x48), Z (0x5A) and
    // a (0x61), with HUID and huid kept apart.
    for (const char* key : {"b", "HUID", "a", "Z", "huid", ""})
        event.SetParameter(QString::fromLatin1(key), QString{});
    EXPECT_EQ(event.GetParameters().keys(),
              (QStringList{QString{}, QStringLiteral("HUID"), QStringLiteral("Z"), QStringLiteral("a"),
                           QStringLiteral("b"), QStringLiteral("huid")}));
    EXPECT_TRUE(event.GetName().isEmpty());
}

TEST(TraceableEvent, TimeStampIsUtcMillisecondsWhateverTheTimeZone)
{
    const struct
    {
        QDateTime utc;
        const char* stamp;
    } cases[] = {
        {QDateTime(QDate(1970, 1, 1), QTime(0, 0, 1, 500), Qt::UTC), "1500"},
        {QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC), "1577836800000"},
    };
    for (const auto& c : cases) {
        // The event gets the moment as local time, so the stamp has to undo the zone's offset:
        // 00:00:01.500 UTC gives 1500 in any zone.
        const TraceableEvent event(QStringLiteral("E"), c.utc.toLocalTime());
        EXPECT_EQ(event.GetTimeStamp(), QString::fromLatin1(c.stamp));
    }
}

TEST(TraceableEvent, NewEventCarriesTheCurrentLocalTime)
{
    const QDateTime before = QDateTime::currentDateTime();
    const TraceableEvent event(QStringLiteral("E"));
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_EQ(event.GetDateTime().timeSpec(), Qt::LocalTime);
    // Equality is allowed because the clock readings may fall in the same millisecond.
    EXPECT_LE(before, event.GetDateTime());
    EXPECT_LE(event.GetDateTime(), after);
}

} // namespace
