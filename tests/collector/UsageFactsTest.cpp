/*
 * Checks how one event is reduced to the facts that get counted, and that counting a package at
 * once gives the same figures as adding its events singly. The first test builds events by hand
 * and calls UsageFacts::Of directly. The second parses a package from XML and compares
 * UsageCounts::AddPackage with a reference made by Of and Add.
 */
#include "collector/PackageParser.h"
#include "collector/UsageCounts.h"
#include "collector/UsageFacts.h"

#include <gtest/gtest.h>

#include <QStringList>

using Norvex::Collector::PackageEvent;
using Norvex::Collector::PackageParam;
using Norvex::Collector::PackageParser;
using Norvex::Collector::UsageCounts;
using Norvex::Collector::UsageFacts;

namespace {

// Each value names its parameter's position, v0, v1 and so on, which tells which of two equal
// names was taken.
PackageEvent EventOf(const QString& name, const QStringList& names)
{
    PackageEvent event;
    event.name = name;
    for (int i = 0; i < names.size(); ++i)
        event.params.push_back(PackageParam{names[i], QStringLiteral("string"), QStringLiteral("v%1").arg(i)});
    return event;
}

} // namespace

// A parameter given twice counts at its first value, however many come before it; the stamped
// day and user are taken apart from the values, also when given twice.
TEST(UsageFacts, AParameterCountsAtItsFirstValueInNarrowAndWideEvents)
{
    for (const int before : {0, 3, 15, 16, 17, 40, 5000}) {
        SCOPED_TRACE(before);
        QStringList names;
        for (int i = 0; i < before; ++i)
            names << QStringLiteral("p%1").arg(i);
        // With before = 3, format stands at 3 and 6, DATE_TIME at 4 and 8, HUID at 5 and 7. The
        // assignments below set the first day, the first user and the second day; the second HUID
        // keeps v7.
        names << QStringLiteral("format") << QStringLiteral("DATE_TIME") << QStringLiteral("HUID")
              << QStringLiteral("format") << QStringLiteral("HUID") << QStringLiteral("DATE_TIME");
        PackageEvent event = EventOf(QStringLiteral("AppException"), names);
        event.params[static_cast<size_t>(before) + 1].value = QStringLiteral("2026-03-04T10:11:12");
        event.params[static_cast<size_t>(before) + 2].value = QStringLiteral("user-1");
        event.params[static_cast<size_t>(before) + 5].value = QStringLiteral("2025-01-01T00:00:00");

        // The arrival date differs from both DATE_TIME values, so a day taken from the wrong
        // source would show.
        const UsageFacts facts = UsageFacts::Of(QStringLiteral("2026-12-26T08:00:00"), event);

        // The leading parameters plus one format: for before = 3, p0 to p2 and format=v3. It is an
        // ASSERT because back() on an empty vector is undefined.
        ASSERT_EQ(facts.values.size(), static_cast<size_t>(before) + 1);
        EXPECT_EQ(facts.values.back(), std::make_pair(QStringLiteral("format"), QStringLiteral("v%1").arg(before)));
        EXPECT_EQ(facts.day, QStringLiteral("2026-03-04"));
        EXPECT_EQ(facts.huid, QStringLiteral("user-1"));
        EXPECT_TRUE(facts.exception.endsWith(QStringLiteral("format=v%1").arg(before))) << facts.exception.right(40).toStdString();
        EXPECT_EQ(facts.exception.count(QStringLiteral("format=")), 1);
    }
}

// A package's events are counted in runs of events alike, which the parser's shared texts let
// it see without reading each one's facts: the counts must be those of each event alone, for
// events that differ in their day, their user, a value, their parameters or their name.
TEST(UsageCounts, APackageCountsAsItsEventsOneByOne)
{
    const auto event = [](const char* name, const char* time, const char* huid, const char* format) {
        return QByteArray("<event name=\"") + name + "\"><param name=\"DATE_TIME\" type=\"text\" value=\"" + time
               + "\"/><param name=\"HUID\" type=\"text\" value=\"" + huid
               + "\"/><param name=\"format\" type=\"text\" value=\"" + format + "\"/></event>";
    };
    // The first three events differ only in their time of day; then the day, the user, the format
    // and the name change in turn. After them come DATE_TIME values that are no full date, an
    // event without HUID and format, and two exceptions with different values.
    const QByteArray body = QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">")
                            + event("Export", "2024-05-01T10:00:00", "u1", "mp4") + event("Export", "2024-05-01T10:00:01", "u1", "mp4")
                            + event("Export", "2024-05-01T23:59:59", "u1", "mp4") + event("Export", "2024-05-02T00:00:00", "u1", "mp4")
                            + event("Export", "2024-05-02T00:00:00", "u2", "mp4") + event("Export", "2024-05-02T00:00:00", "u2", "png")
                            + event("Import", "2024-05-02T00:00:00", "u2", "png") + event("Import", "garbage", "u2", "png")
                            + event("Import", "garbage!", "u2", "png") + event("Import", "2024-05-0", "u2", "png")
                            + event("Import", "2024-05-1", "u2", "png") + event("Import", "2024-05-1", "u2", "png")
                            + "<event name=\"Import\"><param name=\"DATE_TIME\" type=\"text\" value=\"2024-05-1\"/></event>"
                            + event("AppException", "2024-05-02T00:00:00", "u2", "a") + event("AppException", "2024-05-02T01:00:00", "u2", "b")
                            + "</package>";
    PackageParser parser;
    ASSERT_TRUE(parser.Parse(body)) << parser.Error().toStdString();
    const auto& events = parser.Result().events;
    const QString receivedAt = QStringLiteral("2024-06-01T00:00:00.000Z");

    // One entry per event, nonzero for counted: ten of the fifteen. The second entry skips an
    // event in the middle of a run of three alike, while its neighbours count.
    const std::vector<char> everyOther{1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1};
    ASSERT_EQ(everyOther.size(), events.size());
    // A null list counts all events. The cast gives both entries one type, without which the
    // braced list could not be deduced.
    for (const std::vector<char>* counted : {static_cast<const std::vector<char>*>(nullptr), &everyOther}) {
        UsageCounts atOnce;
        atOnce.AddPackage(receivedAt, events, counted);
        UsageCounts oneByOne;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (!counted || (*counted)[i])
                oneByOne.Add(UsageFacts::Of(receivedAt, events[i]));
        }
        // Equal sizes and each expected key found together mean the same set of days. The key is
        // asserted before at(), which throws when it is missing.
        ASSERT_EQ(atOnce.days.size(), oneByOne.days.size());
        for (const auto& [key, count] : oneByOne.days) {
            ASSERT_EQ(atOnce.days.count(key), 1u);
            EXPECT_EQ(atOnce.days.at(key).events, count.events);
            EXPECT_EQ(atOnce.days.at(key).exceptions, count.exceptions);
        }
        EXPECT_EQ(atOnce.exceptions, oneByOne.exceptions);
        EXPECT_EQ(atOnce.names, oneByOne.names);
        EXPECT_EQ(atOnce.values, oneByOne.values);
    }
}
