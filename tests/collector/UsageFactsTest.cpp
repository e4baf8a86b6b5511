#include "collector/UsageFacts.h"

#include <gtest/gtest.h>

#include <QStringList>

using Norvex::Collector::PackageEvent;
using Norvex::Collector::PackageParam;
using Norvex::Collector::UsageFacts;

namespace {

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
        names << QStringLiteral("format") << QStringLiteral("DATE_TIME") << QStringLiteral("HUID")
              << QStringLiteral("format") << QStringLiteral("HUID") << QStringLiteral("DATE_TIME");
        PackageEvent event = EventOf(QStringLiteral("AppException"), names);
        event.params[static_cast<size_t>(before) + 1].value = QStringLiteral("2026-03-04T10:11:12");
        event.params[static_cast<size_t>(before) + 2].value = QStringLiteral("user-1");
        event.params[static_cast<size_t>(before) + 5].value = QStringLiteral("2025-01-01T00:00:00");

        const UsageFacts facts = UsageFacts::Of(QStringLiteral("2026-12-26T08:00:00"), event);

        ASSERT_EQ(facts.values.size(), static_cast<size_t>(before) + 1);
        EXPECT_EQ(facts.values.back(), std::make_pair(QStringLiteral("format"), QStringLiteral("v%1").arg(before)));
        EXPECT_EQ(facts.day, QStringLiteral("2026-03-04"));
        EXPECT_EQ(facts.huid, QStringLiteral("user-1"));
        EXPECT_TRUE(facts.exception.endsWith(QStringLiteral("format=v%1").arg(before))) << facts.exception.right(40).toStdString();
        EXPECT_EQ(facts.exception.count(QStringLiteral("format=")), 1);
    }
}
