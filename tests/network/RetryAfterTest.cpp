#include "Tracking/NorvexTracker/Tracker/RetryAfter_p.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <optional>

namespace {

using Norvex::Tracking::RetryAfter;

qint64 Utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc()).toMSecsSinceEpoch();
}

TEST(RetryAfter, ReadsSecondsAndTheThreeDateForms)
{
    // The moment the answer came: 08:49:00.250 on the day of the dates below.
    const qint64 now = Utc(1994, 11, 6, 8, 49, 0) + 250;
    struct Case
    {
        const char* value;
        std::optional<qint64> seconds;
    };
    const Case cases[] = {
        {"120", 120},
        {"0", 0},
        {"  007 ", 7}, // blanks around it are the header's, not the value's
        {"99999999999999999999999999", qint64(1) << 40}, // held, not wrapped round
        {"Sun, 06 Nov 1994 08:49:37 GMT", 37},            // 36.75 s away: a started second counts
        {"Sunday, 06-Nov-94 08:49:37 GMT", 37},
        {"Sun Nov  6 08:49:37 1994", 37},
        {"Sun Nov 16 08:49:37 1994", 10 * 86400 + 37},
        {"Sun, 06 Nov 1994 08:49:60 GMT", 59},            // a leap second: the last of its minute
        {"Sun, 06 Nov 1994 08:48:00 GMT", 0},             // gone by
        {"Sat, 01 Jan 1994 00:00:00 GMT", 0},
        // Not either form: no wait is honoured.
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"120s", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun Nov   6 08:49:37 1994", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(RetryAfter::Seconds(c.value, now), c.seconds);
    }
}

TEST(RetryAfter, ATwoDigitYearIsTheLatestNotFiftyYearsAhead)
{
    const int year = QDateTime::currentDateTimeUtc().date().year();
    const int ahead = (year + 49) % 100; // within 50 years: this century's
    const int behind = (year + 51) % 100; // beyond: the last century's
    const auto date = [](int twoDigits) {
        return RetryAfter::DateMs(QStringLiteral("Monday, 01-Jan-%1 00:00:00 GMT")
                                      .arg(twoDigits, 2, 10, QLatin1Char('0'))
                                      .toLatin1());
    };
    ASSERT_TRUE(date(ahead));
    ASSERT_TRUE(date(behind));
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(*date(ahead), QTimeZone::utc()).date().year(), year + 49);
    EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(*date(behind), QTimeZone::utc()).date().year(), year + 51 - 100);
}

} // namespace
