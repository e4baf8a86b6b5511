/*
 * Fills a temporary SQLite store with a small known set of packages, loads a report from it and
 * checks its two renderings, JSON and text. The expected figures follow from what the fixture
 * stores before each test: three packages of two events and one settings request. Load takes the
 * store and the number of latest events to show, and has to succeed before Json or Text is read.
 */
#include "collector/EventStore.h"
#include "collector/Report.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Norvex::Collector;

namespace {

class ReportTest : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the
    // whole set being stored.
    void SetUp() override
    {
        ASSERT_TRUE(m_store.Open(m_dir.filePath(QStringLiteral("db.sqlite")), EventStore::OpenMode::CreateOrOpen));
        for (const char* version : {"1.0.0.0", "2.0.0.0", "2.0.0.0"}) {
            Package package;
            package.tracker = QStringLiteral("1.0.0.0");
            package.events.push_back(PackageEvent{QStringLiteral("AppStart"), {}});
            package.events.push_back(PackageEvent{
                QStringLiteral("Export"),
                {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2024-05-01T12:00:00")},
                 PackageParam{QStringLiteral("format"), QStringLiteral("text"), QString::fromLatin1(version)}}});
            PackageReceipt receipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("demo"),
                                   QString::fromLatin1(version), QStringLiteral("1.0.0.0"),
                                   QStringLiteral("2024-05-01T12:00:00"), 100};
            ASSERT_GT(m_store.StorePackage(receipt, package), 0);
        }
        ASSERT_TRUE(m_store.StoreSettingsRequest(SettingsRequestRecord{QStringLiteral("t"), QStringLiteral("demo"),
                                                                       QStringLiteral("2.0.0.0"), QStringLiteral("1"), 0}));
    }

    // Declared before the store and so destroyed after it: the directory has to outlast the store
    // whose database file lies in it.
    QTemporaryDir m_dir;
    EventStore m_store;
};

TEST_F(ReportTest, JsonCarriesTheCountsAndTheLatestEvents)
{
    Report report;
    ASSERT_TRUE(report.Load(m_store, 2)) << report.Error().toStdString();
    QJsonParseError error;
    // Malformed input gives a null document and an empty object, so the parse error is checked
    // before the values.
    const QJsonObject root = QJsonDocument::fromJson(report.Json(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);

    const QJsonObject totals = root.value(QStringLiteral("totals")).toObject();
    EXPECT_EQ(totals.value(QStringLiteral("packages")).toInt(), 3);
    EXPECT_EQ(totals.value(QStringLiteral("events")).toInt(), 6);
    EXPECT_EQ(totals.value(QStringLiteral("bodyBytes")).toInt(), 300);
    EXPECT_EQ(totals.value(QStringLiteral("settingsRequests")).toInt(), 1);

    const QJsonArray byName = root.value(QStringLiteral("byName")).toArray();
    ASSERT_EQ(byName.size(), 2);
    // AppStart and Export both occur three times, so this holds whichever comes first.
    EXPECT_EQ(byName[0].toObject().value(QStringLiteral("count")).toInt(), 3);

    const QJsonArray byProduct = root.value(QStringLiteral("byProduct")).toArray();
    ASSERT_EQ(byProduct.size(), 2);
    EXPECT_EQ(byProduct[1].toObject().value(QStringLiteral("version")).toString(), QStringLiteral("2.0.0.0"));
    EXPECT_EQ(byProduct[1].toObject().value(QStringLiteral("packages")).toInt(), 2);
    EXPECT_EQ(byProduct[1].toObject().value(QStringLiteral("events")).toInt(), 4);

    const QJsonArray latest = root.value(QStringLiteral("latestEvents")).toArray();
    ASSERT_EQ(latest.size(), 2);
    // The latest events run from older to newer: with a limit of two, the last package's AppStart
    // and then its Export.
    const QJsonObject last = latest[1].toObject();
    EXPECT_EQ(last.value(QStringLiteral("name")).toString(), QStringLiteral("Export"));
    EXPECT_EQ(last.value(QStringLiteral("params")).toArray()[1].toObject().value(QStringLiteral("value")).toString(),
              QStringLiteral("2.0.0.0"));
}

TEST_F(ReportTest, TextShowsTheSameFigures)
{
    Report report;
    ASSERT_TRUE(report.Load(m_store, 1));
    const std::string text = report.Text();
    EXPECT_NE(text.find("Packages: 3    Events: 6"), std::string::npos) << text;
    EXPECT_NE(text.find("      3  AppStart"), std::string::npos) << text;
    EXPECT_NE(text.find("error_code=0 x1"), std::string::npos) << text;
    EXPECT_NE(text.find("Latest 1 event\n"), std::string::npos) << text;
    // format is padded to eleven columns, the nine characters of DATE_TIME plus two.
    EXPECT_NE(text.find("format     text  2.0.0.0"), std::string::npos) << text;
}

// Names, keys and values reach the report from any host, refused keys from anyone: the text
// for a terminal carries none of their control characters, the JSON every byte.
TEST_F(ReportTest, TextCarriesNoControlCharactersOfWhatWasStored)
{
    const QString hostile = QStringLiteral("a\x1b]0;owned\x07\nb\u009b2J\x7f");
    Package package;
    package.tracker = QStringLiteral("1.0.0.0");
    package.events.push_back(PackageEvent{
        hostile, {PackageParam{hostile, QStringLiteral("text"), hostile}}});
    PackageReceipt receipt{QStringLiteral("2024-05-02T10:00:00.000Z"), hostile, hostile, QStringLiteral("1.0.0.0"),
                           QStringLiteral("2024-05-02T12:00:00"), 100};
    ASSERT_GT(m_store.StorePackage(receipt, package), 0);
    RefusedKeyCount refused;
    refused.productKey = hostile;
    refused.settingsRequests = 1;
    refused.lastRefused = QStringLiteral("2024-05-02T10:00:00.000Z");
    ASSERT_TRUE(m_store.StoreRefusals({refused}));

    Report report;
    ASSERT_TRUE(report.Load(m_store, 1)) << report.Error().toStdString();
    const std::string text = report.Text();
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail against
    // 0x20. They pass here as parts of UTF-8 characters, so U+009B needs its own search for the
    // two bytes that encode it.
    for (const char c : text)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << static_cast<int>(c);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    std::size_t count = 0;
    for (std::size_t at = text.find("a?]0;owned??b?2J?"); at != std::string::npos; at = text.find("a?]0;owned??b?2J?", at + 1))
        ++count;
    EXPECT_GE(count, 5u) << text; // the name, the key, the version, the parameter and the refused key

    const QJsonObject root = QJsonDocument::fromJson(report.Json()).object();
    // Compared after decoding, so the JSON may escape the characters as long as the same string
    // comes back.
    EXPECT_EQ(root.value(QStringLiteral("refusedKeys")).toArray()[0].toObject().value(QStringLiteral("key")).toString(),
              hostile);
}

} // namespace
