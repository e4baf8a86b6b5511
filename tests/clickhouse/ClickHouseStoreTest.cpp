#include "ClickHouseServer.h"
#include "UsageFixture.h"

#include "collector/ClickHouseStore.h"
#include "collector/CollectorServer.h"
#include "collector/EventStore.h"
#include "collector/Report.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace Norvex::Collector;

namespace {

const QString Program = QStringLiteral(NORVEX_CLICKHOUSE_SERVER);

PackageReceipt Receipt(const char* receivedAt, const QString& key, const char* version)
{
    return PackageReceipt{QString::fromLatin1(receivedAt), key, QString::fromLatin1(version), QStringLiteral("1.0.0.0"),
                          QStringLiteral("2024-05-01T12:00:00"), 321};
}

Package Events(std::initializer_list<QString> names, const QString& value = QStringLiteral("mp4"))
{
    Package package;
    package.tracker = QStringLiteral("1.0.0.0");
    package.documentsBytes = 200;
    int index = 0;
    for (const QString& name : names) {
        package.events.push_back(PackageEvent{
            name,
            {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2024-05-01T12:0%1:00").arg(index)},
             PackageParam{QStringLiteral("index"), QStringLiteral("numeric"), QString::number(index)},
             PackageParam{QStringLiteral("format"), QStringLiteral("text"), value}}});
        ++index;
    }
    return package;
}

ClickHouseAddress Address(const ClickHouseServer& server, const char* database = "norvex")
{
    ClickHouseAddress address;
    address.host = "127.0.0.1";
    address.port = server.GetPorts().http;
    address.database = QString::fromLatin1(database);
    return address;
}

class ClickHouseStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (Program.isEmpty())
            GTEST_SKIP() << "no clickhouse-server was found when this build was configured: scripts/setup "
                            "--clickhouse installs it (CI does)";
        ASSERT_TRUE(m_dir.isValid());
        // Another test may take a port between our look and the server's bind: try anew.
        bool started = false;
        for (int attempt = 0; attempt < 3 && !started; ++attempt)
            started = m_server.Start(Program, m_dir.filePath(QStringLiteral("clickhouse")), ClickHouseServer::FreePorts());
        ASSERT_TRUE(started) << m_server.Error().toStdString();
    }

    QTemporaryDir m_dir;
    ClickHouseServer m_server;
};

// Both stores answer every read alike, so report and dashboard show the same on either.
TEST_F(ClickHouseStoreTest, AnswersEveryReadAsTheSqliteStoreDoes)
{
    ClickHouseStore clickhouse;
    ASSERT_TRUE(clickhouse.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen))
        << clickhouse.LastError().toStdString();
    EventStore sqlite;
    ASSERT_TRUE(sqlite.Open(m_dir.filePath(QStringLiteral("db.sqlite")), StatisticsStore::OpenMode::CreateOrOpen));

    for (StatisticsStore* store : {static_cast<StatisticsStore*>(&clickhouse), static_cast<StatisticsStore*>(&sqlite)}) {
        ASSERT_GT(store->StorePackage(Receipt("2024-05-01T10:05:00.000Z", QStringLiteral("alpha"), "1.0.0.0"),
                                      Events({QStringLiteral("AppStart"), QStringLiteral("Export"), QStringLiteral("Export")})),
                  0)
            << store->LastError().toStdString();
        ASSERT_GT(store->StorePackage(Receipt("2024-05-01T10:40:00.000Z", QStringLiteral("alpha"), "2.0.0.0"),
                                      Events({QStringLiteral("AppStart")})),
                  0);
        // Events with the sender's ids: the package sent again, and one of them again in
        // another package a month later, count once, in the period they first came in.
        Package named = Events({QStringLiteral("Named"), QStringLiteral("Export")});
        named.events[0].id = QString(32, QLatin1Char('1'));
        named.events[1].id = QString(32, QLatin1Char('2'));
        for (const char* time : {"2024-05-01T11:00:00.000Z", "2024-05-01T11:00:01.000Z"})
            ASSERT_GT(store->StorePackage(Receipt(time, QStringLiteral("alpha"), "1.0.0.0"), named), 0);
        ASSERT_GT(store->StorePackage(Receipt("2024-06-02T12:15:00.000Z", QStringLiteral("beta"), "1.0.0.0"),
                                      Events({QStringLiteral("AppStart"), QStringLiteral("Import")})),
                  0);
        Package again = Events({QStringLiteral("Named")});
        again.events[0].id = named.events[0].id;
        ASSERT_GT(store->StorePackage(Receipt("2024-06-03T09:00:00.000Z", QStringLiteral("alpha"), "1.0.0.0"), again), 0);
        for (int code : {0, 0, 7})
            ASSERT_TRUE(store->StoreSettingsRequest(SettingsRequestRecord{QStringLiteral("2024-05-01T10:00:00.000Z"),
                                                                          QStringLiteral("alpha"), QStringLiteral("1.0.0.0"),
                                                                          QStringLiteral("1.0.0.0"), code}));
    }

    EventFilter all;
    EventFilter alpha;
    alpha.productKey = QStringLiteral("alpha");
    EventFilter alpha2 = alpha;
    alpha2.productVersion = QStringLiteral("2.0.0.0");
    EventFilter june;
    june.from = QStringLiteral("2024-06-01T00:00:00.000Z");
    EventFilter may;
    may.to = QStringLiteral("2024-06-01T00:00:00.000Z");
    EventFilter emptyKey;
    emptyKey.productKey = QString();
    for (const EventFilter& filter : {all, alpha, alpha2, june, may, emptyKey}) {
        SCOPED_TRACE(filter.productKey.value_or(QStringLiteral("*")).toStdString() + " "
                     + filter.productVersion.value_or(QStringLiteral("*")).toStdString() + " " + filter.from.toStdString()
                     + " " + filter.to.toStdString());
        StoreTotals a, b;
        ASSERT_TRUE(clickhouse.ReadTotals(a, filter)) << clickhouse.LastError().toStdString();
        ASSERT_TRUE(sqlite.ReadTotals(b, filter));
        if (!filter.productKey && !filter.productVersion && filter.from.isEmpty() && filter.to.isEmpty()) {
            EXPECT_EQ(b.events, 8) << "six events without ids, two with";
        }
        EXPECT_EQ(a.packages, b.packages);
        EXPECT_EQ(a.events, b.events);
        EXPECT_EQ(a.bodyBytes, b.bodyBytes);
        EXPECT_EQ(a.settingsRequests, b.settingsRequests);
        EXPECT_EQ(a.firstReceived, b.firstReceived);
        EXPECT_EQ(a.lastReceived, b.lastReceived);
        EXPECT_EQ(a.firstEventTime, b.firstEventTime);
        EXPECT_EQ(a.lastEventTime, b.lastEventTime);

        std::vector<NameCount> namesA, namesB;
        ASSERT_TRUE(clickhouse.ReadCountsByName(namesA, filter));
        ASSERT_TRUE(sqlite.ReadCountsByName(namesB, filter));
        ASSERT_EQ(namesA.size(), namesB.size());
        for (std::size_t i = 0; i < namesA.size(); ++i) {
            EXPECT_EQ(namesA[i].name, namesB[i].name);
            EXPECT_EQ(namesA[i].count, namesB[i].count);
        }
        std::vector<ProductCount> productsA, productsB;
        ASSERT_TRUE(clickhouse.ReadCountsByProduct(productsA, filter));
        ASSERT_TRUE(sqlite.ReadCountsByProduct(productsB, filter));
        ASSERT_EQ(productsA.size(), productsB.size());
        for (std::size_t i = 0; i < productsA.size(); ++i) {
            EXPECT_EQ(productsA[i].productKey, productsB[i].productKey);
            EXPECT_EQ(productsA[i].productVersion, productsB[i].productVersion);
            EXPECT_EQ(productsA[i].packages, productsB[i].packages);
            EXPECT_EQ(productsA[i].events, productsB[i].events);
        }
        std::vector<CodeCount> codesA, codesB;
        ASSERT_TRUE(clickhouse.ReadSettingsCounts(codesA, filter));
        ASSERT_TRUE(sqlite.ReadSettingsCounts(codesB, filter));
        ASSERT_EQ(codesA.size(), codesB.size());
        for (std::size_t i = 0; i < codesA.size(); ++i) {
            EXPECT_EQ(codesA[i].errorCode, codesB[i].errorCode);
            EXPECT_EQ(codesA[i].count, codesB[i].count);
        }
        for (int prefix : {10, 13}) {
            std::vector<TimeCount> timeA, timeB;
            ASSERT_TRUE(clickhouse.ReadTimeline(prefix, timeA, filter));
            ASSERT_TRUE(sqlite.ReadTimeline(prefix, timeB, filter));
            ASSERT_EQ(timeA.size(), timeB.size());
            for (std::size_t i = 0; i < timeA.size(); ++i) {
                EXPECT_EQ(timeA[i].bucket, timeB[i].bucket);
                EXPECT_EQ(timeA[i].events, timeB[i].events);
            }
        }
        for (int latest : {0, 2}) {
            std::vector<StoredEvent> eventsA, eventsB;
            ASSERT_TRUE(clickhouse.ReadEvents(latest, eventsA, filter));
            ASSERT_TRUE(sqlite.ReadEvents(latest, eventsB, filter));
            ASSERT_EQ(eventsA.size(), eventsB.size());
            for (std::size_t i = 0; i < eventsA.size(); ++i) {
                EXPECT_EQ(eventsA[i].name, eventsB[i].name);
                EXPECT_EQ(eventsA[i].productKey, eventsB[i].productKey);
                EXPECT_EQ(eventsA[i].receivedAt, eventsB[i].receivedAt);
                ASSERT_EQ(eventsA[i].params.size(), eventsB[i].params.size());
                for (std::size_t j = 0; j < eventsA[i].params.size(); ++j) {
                    EXPECT_EQ(eventsA[i].params[j].name, eventsB[i].params[j].name);
                    EXPECT_EQ(eventsA[i].params[j].type, eventsB[i].params[j].type);
                    EXPECT_EQ(eventsA[i].params[j].value, eventsB[i].params[j].value);
                }
            }
        }
    }

    // The report's tables are the same text on both (package ids aside, which the latest
    // events name).
    Report fromClickHouse;
    Report fromSqlite;
    ASSERT_TRUE(fromClickHouse.Load(clickhouse, 0));
    ASSERT_TRUE(fromSqlite.Load(sqlite, 0));
    EXPECT_EQ(fromClickHouse.Text(), fromSqlite.Text());
}

TEST_F(ClickHouseStoreTest, HostileTextIsStoredAsItCameAndChangesNoStatement)
{
    ClickHouseStore store;
    ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    const QString hostile[] = {
        QStringLiteral("x'); DROP TABLE events; --"),
        QStringLiteral("\\' OR 1=1 --"),
        QStringLiteral("line\nbreak\ttab \"quote\" `tick`"),
        QStringLiteral("<script>alert(1)</script></table>"),
        QStringLiteral("Ünïcødé ✓ \u0001"),
    };
    for (const QString& text : hostile)
        ASSERT_GT(store.StorePackage(Receipt("2024-05-01T10:05:00.000Z", text, "1.0.0.0"), Events({text}, text)), 0)
            << store.LastError().toStdString();
    for (const QString& text : hostile) {
        SCOPED_TRACE(text.toStdString());
        EventFilter filter;
        filter.productKey = text;
        std::vector<StoredEvent> events;
        ASSERT_TRUE(store.ReadEvents(0, events, filter)) << store.LastError().toStdString();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, text);
        EXPECT_EQ(events[0].productKey, text);
        EXPECT_EQ(events[0].params.at(2).value, text);
    }
    StoreTotals totals;
    ASSERT_TRUE(store.ReadTotals(totals));
    EXPECT_EQ(totals.packages, 5);
    EXPECT_EQ(totals.events, 5);
}

TEST_F(ClickHouseStoreTest, CreatesTheSchemaOnceAndRefusesAnotherVersion)
{
    {
        ClickHouseStore reader;
        EXPECT_FALSE(reader.Open(Address(m_server), StatisticsStore::OpenMode::ExistingOnly));
        EXPECT_TRUE(reader.LastError().contains(QStringLiteral("is not a collector store"))) << reader.LastError().toStdString();
    }
    for (int run = 0; run < 2; ++run) {
        ClickHouseStore store;
        ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    }
    QByteArray answer;
    ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT name, engine, partition_key, sorting_key FROM system.tables"
                                              " WHERE database = 'norvex' ORDER BY name FORMAT TSV"),
                               answer))
        << m_server.Error().toStdString();
    EXPECT_EQ(answer.toStdString(),
              "events\tMergeTree\ttoYYYYMM(received_time)\tproduct_key, received_time, package_id, position\n"
              "packages\tMergeTree\ttoYYYYMM(received_time)\tproduct_key, received_time, package_id\n"
              "schema_version\tMergeTree\t\tversion\n"
              "settings_requests\tMergeTree\ttoYYYYMM(received_time)\tproduct_key, received_time\n"
              "usage_days\tSummingMergeTree\ttoYYYYMM(day)\tproduct_key, product_version, day, huid\n"
              "usage_days_view\tMaterializedView\t\t\n"
              "usage_events\tNull\t\t\n"
              "usage_exceptions\tAggregatingMergeTree\ttoYYYYMM(day)\tproduct_key, product_version, exception, day, huid\n"
              "usage_exceptions_view\tMaterializedView\t\t\n"
              "usage_names\tAggregatingMergeTree\ttoYYYYMM(day)\tname, product_key, product_version, day\n"
              "usage_names_view\tMaterializedView\t\t\n"
              "usage_values\tAggregatingMergeTree\ttoYYYYMM(day)\tname, param, value, product_key, product_version, day\n"
              "usage_values_view\tMaterializedView\t\t\n");
    ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT version FROM norvex.schema_version FORMAT TSV"), answer));
    EXPECT_EQ(answer.toStdString(), "3\n");

    ASSERT_TRUE(m_server.Query(QStringLiteral("INSERT INTO norvex.schema_version VALUES (4, now())"), answer));
    ClickHouseStore later;
    EXPECT_FALSE(later.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen));
    EXPECT_TRUE(later.LastError().contains(QStringLiteral("has the schema version 4; this collector reads 3")))
        << later.LastError().toStdString();
}

// A batch is one insert per table. When the package rows fail after the events went in, the
// batch counts for nothing, and the same packages sent again are counted once.
TEST_F(ClickHouseStoreTest, AFailedBatchLeavesNothingThatCounts)
{
    ClickHouseStore store;
    ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    // With the package table away, only the batch's second insert fails.
    QByteArray answer;
    ASSERT_TRUE(m_server.Query(QStringLiteral("RENAME TABLE norvex.packages TO norvex.packages_away"), answer))
        << m_server.Error().toStdString();
    const PackageReceipt first = Receipt("2024-05-01T10:00:00.000Z", QStringLiteral("k"), "1.0.0.0");
    const Package one = Events({QStringLiteral("A"), QStringLiteral("B")});
    const Package other = Events({QStringLiteral("C")});
    std::vector<qint64> ids;
    EXPECT_FALSE(store.StorePackages({{&first, &one}, {&first, &other}}, ids));
    EXPECT_TRUE(ids.empty());
    ASSERT_TRUE(m_server.Query(QStringLiteral("RENAME TABLE norvex.packages_away TO norvex.packages"), answer))
        << m_server.Error().toStdString();
    ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT count() FROM norvex.events FORMAT TSV"), answer));
    EXPECT_EQ(answer.toStdString(), "3\n"); // the failed batch's events went in, unseen

    StoreTotals totals;
    std::vector<NameCount> names;
    std::vector<StoredEvent> events;
    ASSERT_TRUE(store.ReadTotals(totals) && store.ReadCountsByName(names) && store.ReadEvents(0, events))
        << store.LastError().toStdString();
    EXPECT_EQ(totals.packages, 0);
    EXPECT_TRUE(totals.firstEventTime.isEmpty());
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(events.empty());

    ASSERT_TRUE(store.StorePackages({{&first, &one}, {&first, &other}}, ids)) << store.LastError().toStdString();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    ASSERT_TRUE(store.ReadTotals(totals) && store.ReadCountsByName(names) && store.ReadEvents(0, events));
    EXPECT_EQ(totals.packages, 2);
    EXPECT_EQ(totals.events, 3);
    ASSERT_EQ(names.size(), 3u);
    for (const NameCount& name : names)
        EXPECT_EQ(name.count, 1) << name.name.toStdString();
    EXPECT_EQ(events.size(), 3u);
}

TEST(ClickHouseUrl, ReadsTheAddressAndRefusesWhatIsNotOne)
{
    ClickHouseAddress address;
    QString error;
    ASSERT_TRUE(ClickHouseStore::ParseUrl(QStringLiteral("clickhouse://db.example:9123/stats"), address, error));
    EXPECT_EQ(address.host, "db.example");
    EXPECT_EQ(address.port, 9123);
    EXPECT_EQ(address.database, QStringLiteral("stats"));
    EXPECT_TRUE(address.cluster.isEmpty());
    ASSERT_TRUE(ClickHouseStore::ParseUrl(QStringLiteral("clickhouse://127.0.0.1/stats?cluster=norvex_2"), address, error));
    EXPECT_EQ(address.port, 8123);
    EXPECT_EQ(address.cluster, QStringLiteral("norvex_2"));

    for (const char* bad : {"http://127.0.0.1:8123/stats", "clickhouse://127.0.0.1:8123/", "clickhouse:///stats",
                            "clickhouse://127.0.0.1:8123/st;ats", "clickhouse://127.0.0.1:8123/a/b",
                            "clickhouse://127.0.0.1:8123/stats?cluster=x%20y", "clickhouse://127.0.0.1:8123/stats?user=x",
                            "clickhouse://127.0.0.1:8123/stats?cluster="}) {
        EXPECT_FALSE(ClickHouseStore::ParseUrl(QString::fromLatin1(bad), address, error)) << bad;
        EXPECT_FALSE(error.isEmpty()) << bad;
    }
}

// The answer rules hold on ClickHouse: 200 only once it took the package, 503 while it is
// down (the sender keeps the documents), 400 for bad input with nothing stored.
TEST_F(ClickHouseStoreTest, ServerAnswers503WhileClickHouseIsDownAndStoresNothingOfBadInput)
{
    ClickHouseStore store;
    ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    CollectorConfig config;
    config.port = 0;
    CollectorServer server(store, config);
    const int port = server.Bind();
    ASSERT_GT(port, 0);
    bool served = false;
    std::thread serving([&] { served = server.Run(); });

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    const std::string target = "/index.php?key=k&version=1.0.0.0&tracker=1.0.0.0&cur_time_local=2024-05-01T12:00:00";
    const std::string package = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n"
                                "<event name=\"A\"><param name=\"p\" type=\"text\" value=\"v\"/></event></package>";
    for (const std::string& bad : {std::string("<package tracker=\"1.0.0.0\"><event name=\"A\">"), std::string("junk")}) {
        auto refused = client.Post(target, bad, "text/xml;charset=utf-8");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
    }
    StoreTotals totals;
    ASSERT_TRUE(store.ReadTotals(totals));
    EXPECT_EQ(totals.packages, 0);
    EXPECT_EQ(totals.events, 0);

    const ClickHouseServer::Ports ports = m_server.GetPorts();
    m_server.Stop();
    auto down = client.Post(target, package, "text/xml;charset=utf-8");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_NE(down->body.find("cannot reach ClickHouse"), std::string::npos) << down->body;
    // The settings answer does not depend on the store.
    auto settings = client.Post("/get_settings.php?key=k&version=1.0.0.0&tracker=1.0.0.0", "", "text/xml");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->body, "error_code=0");

    // Back on the same data: the package the sender kept arrives whole, once.
    ASSERT_TRUE(m_server.Start(Program, m_dir.filePath(QStringLiteral("clickhouse")), ports)) << m_server.Error().toStdString();
    auto stored = client.Post(target, package, "text/xml;charset=utf-8");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << stored->body;
    ASSERT_TRUE(store.ReadTotals(totals));
    EXPECT_EQ(totals.packages, 1);
    EXPECT_EQ(totals.events, 1);

    // The dashboard reads the same store.
    auto events = client.Get("/api/events?key=k");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 200) << events->body;
    const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(events->body))
                                .object()
                                .value(QStringLiteral("events"))
                                .toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("A"));
    EXPECT_EQ(list[0].toObject().value(QStringLiteral("params")).toArray(),
              (QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("p")},
                                      {QStringLiteral("type"), QStringLiteral("text")},
                                      {QStringLiteral("value"), QStringLiteral("v")}}}));

    server.Stop();
    serving.join();
    EXPECT_TRUE(served);
}

} // namespace

// The usage views give on ClickHouse what they give on SQLite, both what the fixture works out
// by hand; a store of the last layout is migrated with the events it holds.
TEST_F(ClickHouseStoreTest, UsageViewsAnswerAsTheSqliteStoreAndAsWorkedOut)
{
    ClickHouseStore clickhouse;
    ASSERT_TRUE(clickhouse.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen))
        << clickhouse.LastError().toStdString();
    EventStore sqlite;
    ASSERT_TRUE(sqlite.Open(m_dir.filePath(QStringLiteral("db.sqlite")), StatisticsStore::OpenMode::CreateOrOpen));
    std::string error;
    ASSERT_TRUE(UsageFixture::Load(clickhouse, error)) << error;
    ASSERT_TRUE(UsageFixture::Load(sqlite, error)) << error;
    QByteArray answer;
    // What merges do to the aggregates changes no figure: merged now rather than some time.
    for (const char* table : {"usage_days", "usage_exceptions", "usage_names", "usage_values"})
        ASSERT_TRUE(m_server.Query(QStringLiteral("OPTIMIZE TABLE norvex.%1 FINAL").arg(QLatin1String(table)), answer))
            << m_server.Error().toStdString();
    const std::string views = UsageFixture::Views(clickhouse);
    EXPECT_EQ(views, UsageFixture::Views(sqlite));
    EXPECT_EQ(views, UsageFixture::Expected);

    for (const char* statement :
         {"DROP TABLE norvex.usage_days_view", "DROP TABLE norvex.usage_exceptions_view", "DROP TABLE norvex.usage_names_view",
          "DROP TABLE norvex.usage_values_view", "DROP TABLE norvex.usage_events",
          "DROP TABLE norvex.usage_days", "DROP TABLE norvex.usage_exceptions", "DROP TABLE norvex.usage_names",
          "DROP TABLE norvex.usage_values", "DROP TABLE norvex.schema_version",
          "CREATE TABLE norvex.schema_version (version UInt32, applied_at DateTime) ENGINE = MergeTree() ORDER BY version",
          "INSERT INTO norvex.schema_version VALUES (2, now())"})
        ASSERT_TRUE(m_server.Query(QString::fromLatin1(statement), answer)) << statement << ": " << m_server.Error().toStdString();
    ClickHouseStore reader;
    EXPECT_FALSE(reader.Open(Address(m_server), StatisticsStore::OpenMode::ExistingOnly));
    EXPECT_TRUE(reader.LastError().contains(QStringLiteral("has the schema version 2; this collector reads 3 (serving it once migrates it)")))
        << reader.LastError().toStdString();
    ClickHouseStore migrated;
    ASSERT_TRUE(migrated.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << migrated.LastError().toStdString();
    EXPECT_EQ(UsageFixture::Views(migrated), UsageFixture::Expected);
}
