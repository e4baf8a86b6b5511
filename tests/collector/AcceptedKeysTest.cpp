#include "collector/AcceptedKeys.h"
#include "collector/EventStore.h"
#include "collector/RefusalCounter.h"
#include "collector/Report.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

using namespace Norvex::Collector;

namespace {

TEST(AcceptedKeys, ReadsListsAndFilesOfKeys)
{
    struct Case
    {
        const char* list;
        bool ok;
        std::vector<std::string> accepted;
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"demo", true, {"demo"}, {"Demo", "demo ", "", "other"}},
        {"demo, other ,third", true, {"demo", "other", "third"}, {" other", "demo,other"}},
        {"", false, {}, {}},
        {"demo,", false, {}, {}},
        {",demo", false, {}, {}},
        {"demo,,other", false, {}, {}},
        {"demo, ,other", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        AcceptedKeys keys;
        std::string error;
        EXPECT_EQ(keys.AddList(c.list, error), c.ok) << error;
        EXPECT_EQ(keys.Restricts(), c.ok);
        if (!c.ok) {
            EXPECT_NE(error.find("an empty product key"), std::string::npos) << error;
            EXPECT_TRUE(keys.Accepts("anything")); // a list refused whole restricts nothing
        }
        for (const std::string& key : c.accepted)
            EXPECT_TRUE(keys.Accepts(key)) << key;
        for (const std::string& key : c.refused)
            EXPECT_FALSE(keys.Accepts(key)) << key;
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("keys"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# products\r\n\r\n  demo\t\r\nother key\n#commented\n");
    file.close();
    AcceptedKeys keys;
    std::string error;
    ASSERT_TRUE(keys.AddList("third", error));
    ASSERT_TRUE(keys.AddFile(path, error)) << error;
    EXPECT_EQ(keys.Size(), 3u);
    for (const char* key : {"demo", "other key", "third"})
        EXPECT_TRUE(keys.Accepts(key)) << key;
    EXPECT_FALSE(keys.Accepts("#commented"));

    // As editors save UTF-8 on some systems: the mark in front is no part of the first key.
    QFile marked(dir.filePath(QStringLiteral("marked")));
    ASSERT_TRUE(marked.open(QIODevice::WriteOnly));
    marked.write("\xef\xbb\xbfmarked\r\n");
    marked.close();
    ASSERT_TRUE(keys.AddFile(marked.fileName(), error)) << error;
    EXPECT_TRUE(keys.Accepts("marked"));
    EXPECT_EQ(keys.Size(), 4u);

    QFile empty(dir.filePath(QStringLiteral("empty")));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.write("# nothing yet\n\n");
    empty.close();
    EXPECT_FALSE(keys.AddFile(empty.fileName(), error));
    EXPECT_NE(error.find("names no product key"), std::string::npos) << error;
    EXPECT_FALSE(keys.AddFile(dir.filePath(QStringLiteral("missing")), error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

class RefusalCounterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_store.Open(m_dir.filePath(QStringLiteral("db.sqlite")), EventStore::OpenMode::CreateOrOpen));
    }

    std::vector<RefusedKeyCount> Stored()
    {
        std::vector<RefusedKeyCount> counts;
        EXPECT_TRUE(m_store.ReadRefusals(counts)) << m_store.LastError().toStdString();
        return counts;
    }

    QTemporaryDir m_dir;
    EventStore m_store;
};

TEST_F(RefusalCounterTest, GathersCountsAndWritesThemNowAndThen)
{
    QString error;
    {
        RefusalCounter counter(m_store, std::chrono::hours(1));
        EXPECT_TRUE(counter.Count(Endpoint::Settings, "stranger", QStringLiteral("2024-05-01T10:00:00.000Z"), error));
        EXPECT_TRUE(counter.Count(Endpoint::Package, "stranger", QStringLiteral("2024-05-01T10:00:02.000Z"), error));
        EXPECT_TRUE(counter.Count(Endpoint::Settings, "stranger", QStringLiteral("2024-05-01T10:00:01.000Z"), error));
        EXPECT_TRUE(counter.Count(Endpoint::Package, "", QStringLiteral("2024-05-01T10:00:03.000Z"), error));
        EXPECT_TRUE(Stored().empty()); // not before the interval is over, or a flush
        ASSERT_TRUE(counter.Flush(error)) << error.toStdString();
        EXPECT_EQ(counter.Refused(), 4);
        // A second write adds to the first.
        EXPECT_TRUE(counter.Count(Endpoint::Package, "stranger", QStringLiteral("2024-05-01T09:00:00.000Z"), error));
        ASSERT_TRUE(counter.Flush(error)) << error.toStdString();
    }
    const std::vector<RefusedKeyCount> counts = Stored();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].productKey, QStringLiteral("stranger"));
    EXPECT_EQ(counts[0].settingsRequests, 2);
    EXPECT_EQ(counts[0].packages, 2);
    EXPECT_EQ(counts[0].lastRefused, QStringLiteral("2024-05-01T10:00:02.000Z"));
    EXPECT_EQ(counts[1].productKey, QString());
    EXPECT_FALSE(counts[1].otherKeys);
    EXPECT_EQ(counts[1].packages, 1);

    // Due at once: every count is written as it comes.
    RefusalCounter eager(m_store, std::chrono::milliseconds(0));
    EXPECT_TRUE(eager.Count(Endpoint::Settings, "stranger", QStringLiteral("2024-05-01T11:00:00.000Z"), error));
    EXPECT_EQ(Stored()[0].settingsRequests, 3);
}

TEST_F(RefusalCounterTest, KeysBeyondTheBoundAreCountedTogether)
{
    // Keys come from anyone: a run counts so many one by one, and none longer than the bound.
    QString error;
    {
        RefusalCounter counter(m_store, std::chrono::hours(1));
        for (std::size_t i = 0; i < RefusalCounter::MaxKeys + 2; ++i)
            counter.Count(Endpoint::Settings, "key-" + std::to_string(i), QStringLiteral("2024-05-01T10:00:00.000Z"),
                          error);
        counter.Count(Endpoint::Package, "key-0", QStringLiteral("2024-05-01T10:00:00.000Z"), error); // known
        counter.Count(Endpoint::Package, std::string(RefusalCounter::MaxKeyBytes + 1, 'k'),
                      QStringLiteral("2024-05-01T10:00:00.000Z"), error);
        ASSERT_TRUE(counter.Flush(error)) << error.toStdString();
    }
    const std::vector<RefusedKeyCount> counts = Stored();
    ASSERT_EQ(counts.size(), RefusalCounter::MaxKeys + 1);
    // The most refused first: the other keys, then the key refused twice.
    EXPECT_TRUE(counts[0].otherKeys);
    EXPECT_EQ(counts[1].productKey, QStringLiteral("key-0"));
    EXPECT_EQ(counts[1].packages, 1);
    int others = 0;
    for (const RefusedKeyCount& count : counts) {
        if (!count.otherKeys)
            continue;
        ++others;
        EXPECT_EQ(count.productKey, QString());
        EXPECT_EQ(count.settingsRequests, 2);
        EXPECT_EQ(count.packages, 1);
    }
    EXPECT_EQ(others, 1);

    // The report lists the most refused and sums up the rest.
    Report report;
    ASSERT_TRUE(report.Load(m_store, 0)) << report.Error().toStdString();
    const std::string text = report.Text();
    EXPECT_NE(text.find("Refused requests (product key not accepted)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  settings  packages  last refused (UTC)        key\n"), std::string::npos) << text;
    EXPECT_NE(text.find("         2         1  2024-05-01T10:00:00.000Z  (other keys)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  and 981 more keys: 981 settings requests, 0 packages\n"), std::string::npos) << text;
    const QJsonArray refused =
        QJsonDocument::fromJson(report.Json()).object().value(QStringLiteral("refusedKeys")).toArray();
    EXPECT_EQ(refused.size(), static_cast<int>(RefusalCounter::MaxKeys + 1));
    EXPECT_TRUE(refused[0].toObject().value(QStringLiteral("otherKeys")).toBool());
    EXPECT_EQ(refused[1].toObject().value(QStringLiteral("key")).toString(), QStringLiteral("key-0"));
}

TEST_F(RefusalCounterTest, ADatabaseFromBeforeRefusalsWereCountedStillWorks)
{
    // Made by a collector that counted none: the report reads it as it is, with no refusals,
    // and serving it adds the table without touching the schema's version.
    const QString path = m_dir.filePath(QStringLiteral("db.sqlite"));
    m_store.Close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE refused_keys", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EventStore reader;
    ASSERT_TRUE(reader.Open(path, EventStore::OpenMode::ExistingOnly)) << reader.LastError().toStdString();
    std::vector<RefusedKeyCount> counts;
    EXPECT_TRUE(reader.ReadRefusals(counts)) << reader.LastError().toStdString();
    EXPECT_TRUE(counts.empty());
    reader.Close();
    ASSERT_TRUE(m_store.Open(path, EventStore::OpenMode::CreateOrOpen));
    EXPECT_TRUE(m_store.StoreRefusals({RefusedKeyCount{QStringLiteral("k"), false, 1, 0, QStringLiteral("t")}}));
    EXPECT_EQ(Stored().size(), 1u);
}

} // namespace
