/*
 * Runs the ClickHouse store against a real server and checks it by comparison with the SQLite
 * store, by SQL sent straight to the server, and through the collector's HTTP interface. The
 * fixture gives a test its own server and temporary folder; helpers build receipts, packages and
 * addresses from a few varying values. A test opens a store, writes packages into it and reads
 * them back as totals, counts, events or usage views. Some tests rename tables or stop the server
 * between writes, to see what a failed write leaves behind; the migration tests build older
 * layouts by hand.
 */
#include "ClickHouseServer.h"
#include "UsageFixture.h"

#include "collector/ClickHouseStore.h"
#include "collector/CollectorServer.h"
#include "collector/EventStore.h"
#include "collector/Report.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <thread>

using namespace Norvex::Collector;

namespace {

// The path comes in as a macro at build time; when it is empty, SetUp skips the tests that need a
// server.
const QString Program = QStringLiteral(NORVEX_CLICKHOUSE_SERVER);

// Varies the arrival time, the product key and the version; the remaining members are the same in
// each receipt, so differences between two receipts come from these three. The arrival time is
// passed as text and is not checked here, which lets a test hand in unreadable ones.
PackageReceipt Receipt(const char* receivedAt, const QString& key, const char* version)
{
    return PackageReceipt{QString::fromLatin1(receivedAt), key, QString::fromLatin1(version), QStringLiteral("1.0.0.0"),
                          QStringLiteral("2024-05-01T12:00:00"), 321};
}

// Builds one event per name with three parameters in a fixed order: DATE_TIME, index and format.
// Tests rely on that order, for example with params.at(2) for the format value. The events are
// left without an id; a test that wants a resent event recognised fills it in itself.
Package Events(std::initializer_list<QString> names, const QString& value = QStringLiteral("mp4"))
{
    Package package;
    package.tracker = QStringLiteral("1.0.0.0");
    package.documentsBytes = 200;
    // The index becomes the last digit of the minutes: three names give 12:00, 12:01 and 12:02.
    // The pattern has room for one digit, so a package should hold at most ten names.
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

// Takes the port the server has at the time of the call. A store opened on this address goes on
// using that port, so a server restarted under an open store has to come back on the same one.
ClickHouseAddress Address(const ClickHouseServer& server, const char* database = "norvex")
{
    ClickHouseAddress address;
    address.host = "127.0.0.1";
    address.port = server.GetPorts().http;
    address.database = QString::fromLatin1(database);
    return address;
}

// Starts a fresh server with an empty data folder for each test, so the tests can use the same
// database name, drop tables and change the schema version without touching one another.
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
        // Each attempt asks for new ports and writes the configuration over the one before, in the
        // same folder. The loop ends at the first start that succeeds; after three failures
        // Error() holds the reason for the last one.
        for (int attempt = 0; attempt < 3 && !started; ++attempt)
            started = m_server.Start(Program, m_dir.filePath(QStringLiteral("clickhouse")), ClickHouseServer::FreePorts());
        ASSERT_TRUE(started) << m_server.Error().toStdString();
    }

    // Members are destroyed in reverse order: the server is stopped first, and the folder with its
    // data is removed after that. Swapping the two would delete the files under a running process.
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

    // The same calls go to both stores in the same order, so a difference in the reads below comes
    // from a store and not from its input.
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
        // Both rounds send the same ids one second apart. StorePackage still has to return a value
        // above 0 for the repeat: a package known already is a success for the sender, not an
        // error.
        for (const char* time : {"2024-05-01T11:00:00.000Z", "2024-05-01T11:00:01.000Z"})
            ASSERT_GT(store->StorePackage(Receipt(time, QStringLiteral("alpha"), "1.0.0.0"), named), 0);
        ASSERT_GT(store->StorePackage(Receipt("2024-06-02T12:15:00.000Z", QStringLiteral("beta"), "1.0.0.0"),
                                      Events({QStringLiteral("AppStart"), QStringLiteral("Import")})),
                  0);
        // Its single event bears an id that first came in during May, so it must not add to June,
        // which is left with the two events of beta.
        Package again = Events({QStringLiteral("Named")});
        again.events[0].id = named.events[0].id;
        ASSERT_GT(store->StorePackage(Receipt("2024-06-03T09:00:00.000Z", QStringLiteral("alpha"), "1.0.0.0"), again), 0);
        for (int code : {0, 0, 7})
            ASSERT_TRUE(store->StoreSettingsRequest(SettingsRequestRecord{QStringLiteral("2024-05-01T10:00:00.000Z"),
                                                                          QStringLiteral("alpha"), QStringLiteral("1.0.0.0"),
                                                                          QStringLiteral("1.0.0.0"), code}));
        // Refusals add up per key, over writes.
        ASSERT_TRUE(store->StoreRefusals(
            {RefusedKeyCount{QStringLiteral("stranger"), false, 1, 0, QStringLiteral("2024-05-01T10:00:00.000Z")},
             RefusedKeyCount{QString(), true, 2, 3, QStringLiteral("2024-05-01T10:30:00.000Z")}}))
            << store->LastError().toStdString();
        // Adds to the stranger's first record: 1 settings request and 0 packages plus 0 and 4 give
        // 1 and 4, and the later of the two times is kept.
        ASSERT_TRUE(store->StoreRefusals(
            {RefusedKeyCount{QStringLiteral("stranger"), false, 0, 4, QStringLiteral("2024-05-02T08:00:00.000Z")}}));
    }
    {
        std::vector<RefusedKeyCount> a, b;
        ASSERT_TRUE(clickhouse.ReadRefusals(a)) << clickhouse.LastError().toStdString();
        ASSERT_TRUE(sqlite.ReadRefusals(b));
        // Three records were written but two rows are read, one per key; the record with the flag
        // set and no key stays a row of its own.
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[0].productKey, QStringLiteral("stranger"));
        EXPECT_EQ(b[0].packages, 4);
        EXPECT_EQ(b[0].lastRefused, QStringLiteral("2024-05-02T08:00:00.000Z"));
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].productKey, b[i].productKey);
            EXPECT_EQ(a[i].otherKeys, b[i].otherKeys);
            EXPECT_EQ(a[i].settingsRequests, b[i].settingsRequests);
            EXPECT_EQ(a[i].packages, b[i].packages);
            EXPECT_EQ(a[i].lastRefused, b[i].lastRefused);
        }
    }

    EventFilter all;
    EventFilter alpha;
    alpha.productKey = QStringLiteral("alpha");
    // Copied after the key is set, so it narrows by key and version together: of the stored
    // packages one fits, with a single event.
    EventFilter alpha2 = alpha;
    alpha2.productVersion = QStringLiteral("2.0.0.0");
    EventFilter june;
    // June starts and May ends at the same instant, and no package arrived at it, so the two
    // filters split the data into two parts that do not overlap.
    june.from = QStringLiteral("2024-06-01T00:00:00.000Z");
    EventFilter may;
    may.to = QStringLiteral("2024-06-01T00:00:00.000Z");
    EventFilter emptyKey;
    // An empty key that is set is not the same as no key: it asks for packages whose key is empty,
    // and none were stored. This is why the filter for everything is recognised below by the
    // optionals being unset.
    emptyKey.productKey = QString();
    for (const EventFilter& filter : {all, alpha, alpha2, june, may, emptyKey}) {
        SCOPED_TRACE(filter.productKey.value_or(QStringLiteral("*")).toStdString() + " "
                     + filter.productVersion.value_or(QStringLiteral("*")).toStdString() + " " + filter.from.toStdString()
                     + " " + filter.to.toStdString());
        StoreTotals a, b;
        ASSERT_TRUE(clickhouse.ReadTotals(a, filter)) << clickhouse.LastError().toStdString();
        ASSERT_TRUE(sqlite.ReadTotals(b, filter));
        // Singles out the filter without any condition. Its 8 is worked out by hand: 3 and 1
        // events of alpha, 2 of beta, and the 2 with ids, counted once though sent more than once.
        // For the remaining filters the SQLite store is the measure.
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
        // Compared position by position, so the two stores have to agree on the order of the rows
        // as well. Without a filter AppStart and Export both come to 3, so ties have to fall alike
        // too.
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
        // The number of leading characters of the arrival time that make a bucket: 10 gives days
        // such as 2024-05-01, 13 gives hours such as 2024-05-01T10.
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
        // 0 reads the events without a limit; 2 must pick the same two latest ones from both
        // stores.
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

// Two stores are each given a package of four events and then a package that repeats the last one
// under its id. The expected times are stated outright for SQLite, and ClickHouse is held to the
// same.
TEST_F(ClickHouseStoreTest, AnEventsTimeIsItsFirstDateTimeAndTheLatestEventsCarryTheirParameters)
{
    ClickHouseStore clickhouse;
    ASSERT_TRUE(clickhouse.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen))
        << clickhouse.LastError().toStdString();
    EventStore sqlite;
    ASSERT_TRUE(sqlite.Open(m_dir.filePath(QStringLiteral("db.sqlite")), StatisticsStore::OpenMode::CreateOrOpen));
    // A second DATE_TIME, earlier and later than the first ones, is a parameter like any
    // other; events without one, with one that is empty, and one sent again under its id.
    const auto param = [](const char* name, const char* value) {
        return PackageParam{QString::fromLatin1(name), QStringLiteral("text"), QString::fromLatin1(value)};
    };
    Package package;
    package.tracker = QStringLiteral("1.0.0.0");
    package.events = {
        PackageEvent{QStringLiteral("Two"), {param("DATE_TIME", "2024-05-01T12:00:00"), param("DATE_TIME", "2024-01-01T00:00:00")}, {}},
        PackageEvent{QStringLiteral("Later"), {param("x", "1"), param("DATE_TIME", "2024-05-02T08:00:00"), param("DATE_TIME", "2025-01-01T00:00:00")}, {}},
        PackageEvent{QStringLiteral("Undated"), {param("x", "2")}, {}},
        PackageEvent{QStringLiteral("Resent"), {param("DATE_TIME", "2024-05-01T13:00:00"), param("y", "3")}, QString(32, QLatin1Char('a'))},
    };
    Package again;
    again.tracker = package.tracker;
    // Takes the last event together with its id, which makes it a repeat and not a fifth event.
    again.events = {package.events.back()};
    for (StatisticsStore* store : {static_cast<StatisticsStore*>(&clickhouse), static_cast<StatisticsStore*>(&sqlite)}) {
        ASSERT_GT(store->StorePackage(Receipt("2024-05-02T10:00:00.000Z", QStringLiteral("k"), "1.0.0.0"), package), 0)
            << store->LastError().toStdString();
        ASSERT_GT(store->StorePackage(Receipt("2024-05-02T11:00:00.000Z", QStringLiteral("k"), "1.0.0.0"), again), 0);
    }
    StoreTotals a, b;
    ASSERT_TRUE(clickhouse.ReadTotals(a)) << clickhouse.LastError().toStdString();
    ASSERT_TRUE(sqlite.ReadTotals(b));
    // The earliest first DATE_TIME is that of Two and the latest that of Later. Had the second
    // ones been taken, the range would run from 2024-01-01T00:00:00 to 2025-01-01T00:00:00;
    // Undated adds nothing to it.
    EXPECT_EQ(b.firstEventTime, QStringLiteral("2024-05-01T12:00:00"));
    EXPECT_EQ(b.lastEventTime, QStringLiteral("2024-05-02T08:00:00"));
    EXPECT_EQ(a.firstEventTime, b.firstEventTime);
    EXPECT_EQ(a.lastEventTime, b.lastEventTime);
    EXPECT_EQ(a.events, 4);
    for (int latest : {0, 1, 3, 10}) {
        SCOPED_TRACE(latest);
        std::vector<StoredEvent> eventsA, eventsB;
        ASSERT_TRUE(clickhouse.ReadEvents(latest, eventsA)) << clickhouse.LastError().toStdString();
        ASSERT_TRUE(sqlite.ReadEvents(latest, eventsB));
        ASSERT_EQ(eventsA.size(), eventsB.size());
        for (std::size_t i = 0; i < eventsA.size(); ++i) {
            EXPECT_EQ(eventsA[i].name, eventsB[i].name);
            EXPECT_EQ(eventsA[i].receivedAt, eventsB[i].receivedAt);
            ASSERT_EQ(eventsA[i].params.size(), eventsB[i].params.size());
            for (std::size_t j = 0; j < eventsA[i].params.size(); ++j)
                EXPECT_EQ(eventsA[i].params[j].value, eventsB[i].params[j].value);
        }
        // 1 and 3 give as many events; 0, meaning no limit, and 10, more than there are, both give
        // 4.
        EXPECT_EQ(eventsA.size(), static_cast<std::size_t>(latest > 0 && latest < 4 ? latest : 4));
    }
}

TEST_F(ClickHouseStoreTest, HostileTextIsStoredAsItCameAndChangesNoStatement)
{
    ClickHouseStore store;
    ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    // One text each for closing a string literal, a backslash before a quote, control characters
    // with quoting, markup, and characters outside ASCII together with a control character.
    const QString hostile[] = {
        QStringLiteral("x'); DROP TABLE events; --"),
        QStringLiteral("\\' OR 1=1 --"),
        QStringLiteral("line\nbreak\ttab \"quote\" `tick`"),
        QStringLiteral("<script>alert(1)</script></table>"),
        QStringLiteral("Ünïcødé ✓ \u0001"),
    };
    // The same text serves as product key, event name and parameter value, so it passes through
    // each of these columns.
    for (const QString& text : hostile)
        ASSERT_GT(store.StorePackage(Receipt("2024-05-01T10:05:00.000Z", text, "1.0.0.0"), Events({text}, text)), 0)
            << store.LastError().toStdString();
    for (const QString& text : hostile) {
        SCOPED_TRACE(text.toStdString());
        EventFilter filter;
        // Reading by the hostile key puts the text into a query too. One event has to come back:
        // more would mean the condition was widened, none that the text was changed on its way.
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
        // The server is new and has no norvex database yet. ExistingOnly must refuse it and leave
        // the creating to CreateOrOpen.
        EXPECT_FALSE(reader.Open(Address(m_server), StatisticsStore::OpenMode::ExistingOnly));
        EXPECT_TRUE(reader.LastError().contains(QStringLiteral("is not a collector store"))) << reader.LastError().toStdString();
    }
    // The second round opens what the first created; the version query below returns one row, so
    // it wrote no second version.
    for (int run = 0; run < 2; ++run) {
        ClickHouseStore store;
        ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    }
    QByteArray answer;
    ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT name, engine, partition_key, sorting_key FROM system.tables"
                                              " WHERE database = 'norvex' ORDER BY name FORMAT TSV"),
                               answer))
        << m_server.Error().toStdString();
    // Pins the names, engines, partitions and sorting keys. An AggregatingMergeTree merges rows
    // with equal sorting keys into one, so the long key of usage_counts is part of what its
    // figures mean and not just a matter of speed.
    EXPECT_EQ(answer.toStdString(),
              "events\tMergeTree\ttoYYYYMM(received_time)\tproduct_key, received_time, package_id, position\n"
              "packages\tMergeTree\ttoYYYYMM(received_time)\tproduct_key, received_time, package_id\n"
              "refused_requests\tMergeTree\ttoYYYYMM(received_time)\tproduct_key, received_time\n"
              "schema_version\tMergeTree\t\tversion\n"
              "settings_requests\tMergeTree\ttoYYYYMM(received_time)\tproduct_key, received_time\n"
              "usage_counts\tAggregatingMergeTree\t\tkind, day, huid, event_id, name, param, value, product_key,"
              " product_version\n");
    ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT version FROM norvex.schema_version FORMAT TSV"), answer));
    EXPECT_EQ(answer.toStdString(), "4\n");

    // A store served by a collector that counted no refusals: read as it is, and given the
    // table by the next one that serves it, the schema's version unchanged.
    ASSERT_TRUE(m_server.Query(QStringLiteral("DROP TABLE norvex.refused_requests"), answer));
    {
        ClickHouseStore reader;
        ASSERT_TRUE(reader.Open(Address(m_server), StatisticsStore::OpenMode::ExistingOnly))
            << reader.LastError().toStdString();
        std::vector<RefusedKeyCount> refusals;
        // A missing table reads as an empty list and not as an error.
        EXPECT_TRUE(reader.ReadRefusals(refusals)) << reader.LastError().toStdString();
        EXPECT_TRUE(refusals.empty());
        ClickHouseStore server;
        ASSERT_TRUE(server.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen));
        EXPECT_TRUE(server.StoreRefusals({RefusedKeyCount{QStringLiteral("k"), false, 1, 0, QStringLiteral("t")}}))
            << server.LastError().toStdString();
    }
    // The row with 4 stays in the table beside the 5, and the store has to go by the higher one: a
    // later layout is refused, in CreateOrOpen mode as well, rather than read wrongly or written
    // to.
    ASSERT_TRUE(m_server.Query(QStringLiteral("INSERT INTO norvex.schema_version VALUES (5, now())"), answer));
    ClickHouseStore later;
    EXPECT_FALSE(later.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen));
    EXPECT_TRUE(later.LastError().contains(QStringLiteral("has the schema version 5; this collector reads 4")))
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
    // Renaming keeps the table's rows and definition, so it can be put back exactly as it was, and
    // no restart is needed.
    ASSERT_TRUE(m_server.Query(QStringLiteral("RENAME TABLE norvex.packages TO norvex.packages_away"), answer))
        << m_server.Error().toStdString();
    const PackageReceipt first = Receipt("2024-05-01T10:00:00.000Z", QStringLiteral("k"), "1.0.0.0");
    const Package one = Events({QStringLiteral("A"), QStringLiteral("B")});
    // Both packages use the same receipt, so arrival, key and version do not set them apart; still
    // they must get ids of their own.
    const Package other = Events({QStringLiteral("C")});
    std::vector<qint64> ids;
    EXPECT_FALSE(store.StorePackages({{&first, &one}, {&first, &other}}, ids));
    // No ids are handed out for a failed batch, so a caller cannot take one of its packages for
    // stored.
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
    // The three event rows are in the table without a package row, and the reads leave such events
    // out: no packages, no names and no event time.
    EXPECT_EQ(totals.packages, 0);
    EXPECT_TRUE(totals.firstEventTime.isEmpty());
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(events.empty());

    // The second try sends the same events while the leftovers are still in the table. Totals of 2
    // packages and 3 events, with a count of 1 for A, B and C, show that the leftover rows stay
    // uncounted even now.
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

// The time column that partitions the tables is read from the arrival's text: the
// collector's own form by hand, any other as Qt reads ISO times, an unreadable one as 0.
TEST_F(ClickHouseStoreTest, TheArrivalTimeColumnHoldsTheSecondsOfItsText)
{
    ClickHouseStore store;
    ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    // The seconds, or -1 for "as Qt reads it".
    const struct
    {
        const char* receivedAt;
        // Counted in UTC: 12:00 at +02:00 is the same instant as 10:00Z, so the first and the
        // fourth case share a number.
        qint64 seconds;
    } cases[] = {
        {"2024-05-01T10:00:00.000Z", 1714557600},
        {"2024-02-29T23:59:59.999Z", 1709251199}, // a leap day, the milliseconds dropped
        {"2024-12-31T00:00:07Z", 1735603207},     // without milliseconds
        {"2024-05-01T12:00:00.000+02:00", 1714557600},
        {"2024-05-01T24:00:00.000Z", -1},
        {"2024-05-01T10:00:00.5Z", -1},
        {"2024-02-30T10:00:00.000Z", 0}, // no such day
        {"2024-05-01T1x:00:00.000Z", 0},
        {"now", 0},
    };
    std::vector<PackageReceipt> receipts;
    for (const auto& c : cases)
        receipts.push_back(Receipt(c.receivedAt, QStringLiteral("k"), "1.0.0.0"));
    const Package package = Events({QStringLiteral("A")});
    // The batch holds pointers to the receipts, so it is filled only after the vector of receipts
    // is complete; a push_back in between could move them and leave the pointers dangling.
    std::vector<PackageWrite> batch;
    for (const PackageReceipt& receipt : receipts)
        batch.push_back(PackageWrite{&receipt, &package, nullptr});
    std::vector<qint64> ids;
    ASSERT_TRUE(store.StorePackages(batch, ids)) << store.LastError().toStdString();
    QByteArray answer;
    ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT received_at, toUnixTimestamp(received_time) FROM norvex.packages"
                                              " FORMAT TSV"),
                               answer))
        << m_server.Error().toStdString();
    // Keyed by the arrival text, which is different in each case, so the order in which the server
    // returns the rows does not matter.
    std::map<std::string, qint64> stored;
    for (const QByteArray& line : answer.trimmed().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        ASSERT_EQ(fields.size(), 2) << line.toStdString();
        stored[fields[0].toStdString()] = fields[1].toLongLong();
    }
    for (const auto& c : cases) {
        // Looked up with count() first, because the operator[] in the next check would add a
        // missing text with the value 0, which is what an unreadable time is expected to have.
        EXPECT_EQ(stored.count(c.receivedAt), 1u) << c.receivedAt;
        const QDateTime qt = QDateTime::fromString(QString::fromLatin1(c.receivedAt), Qt::ISODateWithMs);
        // Seconds from 0 up are taken as they stand; -1 means the value Qt works out here, or 0
        // when Qt finds the text invalid. So the test follows Qt's reading of 24:00 and of a
        // single digit of milliseconds without stating it.
        EXPECT_EQ(stored[c.receivedAt], c.seconds >= 0 ? c.seconds : qt.isValid() ? qt.toSecsSinceEpoch() : 0)
            << c.receivedAt;
    }
}

// Parses without a server, so it is a plain TEST and does not depend on a clickhouse-server being
// installed.
TEST(ClickHouseUrl, ReadsTheAddressAndRefusesWhatIsNotOne)
{
    ClickHouseAddress address;
    QString error;
    ASSERT_TRUE(ClickHouseStore::ParseUrl(QStringLiteral("clickhouse://db.example:9123/stats"), address, error));
    EXPECT_EQ(address.host, "db.example");
    EXPECT_EQ(address.port, 9123);
    EXPECT_EQ(address.database, QStringLiteral("stats"));
    EXPECT_TRUE(address.cluster.isEmpty());
    // The address still holds port 9123 from the first URL; without a port in the URL it must go
    // back to the default 8123.
    ASSERT_TRUE(ClickHouseStore::ParseUrl(QStringLiteral("clickhouse://127.0.0.1/stats?cluster=norvex_2"), address, error));
    EXPECT_EQ(address.port, 8123);
    EXPECT_EQ(address.cluster, QStringLiteral("norvex_2"));

    // In order: another scheme, no database, no host, a character not allowed in a name, a second
    // path segment, a space in the cluster name after decoding, a parameter other than cluster,
    // and a cluster left empty.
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
    // Port 0 lets the system choose; Bind returns the port chosen, before the thread starts, so
    // the client knows where to connect.
    config.port = 0;
    CollectorServer server(store, config);
    const int port = server.Bind();
    ASSERT_GT(port, 0);
    bool served = false;
    // Run blocks until Stop, hence a thread of its own. served is written there and read after the
    // join, so it needs no lock.
    std::thread serving([&] { served = server.Run(); });

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    const std::string target = "/index.php?key=k&version=1.0.0.0&tracker=1.0.0.0&cur_time_local=2024-05-01T12:00:00";
    const std::string package = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n"
                                "<event name=\"A\"><param name=\"p\" type=\"text\" value=\"v\"/></event></package>";
    // The first body breaks off inside its elements, the second is not XML at all. Both get 400
    // and leave nothing behind, which the totals of 0 below show.
    for (const std::string& bad : {std::string("<package tracker=\"1.0.0.0\"><event name=\"A\">"), std::string("junk")}) {
        auto refused = client.Post(target, bad, "text/xml;charset=utf-8");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
    }
    StoreTotals totals;
    ASSERT_TRUE(store.ReadTotals(totals));
    EXPECT_EQ(totals.packages, 0);
    EXPECT_EQ(totals.events, 0);

    // Kept for the restart: the store was opened on this address, and a server on other ports
    // would not be found.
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
    // The store object is the one opened before the stop. It has to reach the restarted server by
    // itself, without another Open.
    auto stored = client.Post(target, package, "text/xml;charset=utf-8");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200) << stored->body;
    ASSERT_TRUE(store.ReadTotals(totals));
    // 1 and not 2: the attempt answered with 503 left nothing that counts.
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

// A store made by the version before ids (schema 1), then served: the migration adds the id
// column in place, the rows stored before stay readable, each counted once, and from then on
// a resent event counts once too. A migration that broke off after adding the column is
// finished by the next serve. A report never migrates. Sharded, the local tables and the
// Distributed ones over them are migrated alike.
TEST_F(ClickHouseStoreTest, ServingAVersion1StoreMigratesItAndCountsEveryEventOnce)
{
    // A cluster of one shard, this server itself.
    ClickHouseServer clustered;
    const ClickHouseServer::Ports clusterPorts = ClickHouseServer::FreePorts();
    // Its native port is passed as the only shard, which makes Start write a cluster named norvex
    // into the configuration.
    ASSERT_TRUE(clustered.Start(Program, m_dir.filePath(QStringLiteral("cluster")), clusterPorts, {clusterPorts.tcp}))
        << clustered.Error().toStdString();
    // The state the version-1 store is in when it is opened: brokenOff has the id column already
    // while the version still says 1; sharded keeps the rows in tables ending in _local under
    // Distributed ones.
    struct Case
    {
        const char* database;
        bool brokenOff;
        bool sharded;
    };
    for (const Case& c : {Case{"whole", false, false}, Case{"broken_off", true, false}, Case{"sharded", false, true}}) {
        const char* database = c.database;
        SCOPED_TRACE(database);
        const QString db = QString::fromLatin1(database);
        ClickHouseServer& clickhouse = c.sharded ? clustered : m_server;
        ClickHouseAddress address = Address(clickhouse, database);
        if (c.sharded)
            address.cluster = QStringLiteral("norvex");
        QByteArray answer;
        // %1 the database, %2 what the tables that hold the rows add to their names.
        const auto query = [&](const QString& statement) {
            // EXPECT and not ASSERT, which would leave just the lambda; a failed statement is
            // reported and the test goes on. The result of the last statement stays in answer.
            EXPECT_TRUE(clickhouse.Query(statement.arg(db, c.sharded ? QStringLiteral("_local") : QString()), answer))
                << clickhouse.Error().toStdString();
        };
        // The version-1 layout, as that collector made it, with what it stored: one package
        // of two events, and the events of a batch whose package row never came.
        query(QStringLiteral("CREATE DATABASE %1"));
        query(QStringLiteral("CREATE TABLE %1.packages%2 (package_id UInt64, received_at String, received_time DateTime,"
                             " product_key String, product_version String, tracker String, package_tracker String,"
                             " cur_time_local String, body_bytes UInt64, documents_bytes UInt64, event_count UInt32)"
                             " ENGINE = MergeTree() PARTITION BY toYYYYMM(received_time)"
                             " ORDER BY (product_key, received_time, package_id)"));
        // No event_id column yet: that is what the migration has to add.
        query(QStringLiteral("CREATE TABLE %1.events%2 (package_id UInt64, position UInt32, received_at String,"
                             " received_time DateTime, product_key String, product_version String, name String,"
                             " param_names Array(String), param_types Array(String), param_values Array(String))"
                             " ENGINE = MergeTree() PARTITION BY toYYYYMM(received_time)"
                             " ORDER BY (product_key, received_time, package_id, position)"));
        query(QStringLiteral("CREATE TABLE %1.settings_requests%2 (received_at String, received_time DateTime,"
                             " product_key String, product_version String, tracker String, error_code UInt8)"
                             " ENGINE = MergeTree() PARTITION BY toYYYYMM(received_time) ORDER BY (product_key, received_time)"));
        // Distributed tables hold no rows of their own; they take the plain names and pass reads
        // and inserts on to the _local tables. They are created AS the local tables, so those must
        // exist first. rand() spreads inserted rows over the shards, here one.
        if (c.sharded) {
            for (const char* table : {"packages", "events", "settings_requests"})
                query(QStringLiteral("CREATE TABLE %1.") + QLatin1String(table) + QStringLiteral(" AS %1.")
                      + QLatin1String(table) + QStringLiteral("%2 ENGINE = Distributed(norvex, %1, ") + QLatin1String(table)
                      + QStringLiteral("%2, rand())"));
        }
        query(QStringLiteral("CREATE TABLE %1.schema_version (version UInt32, applied_at DateTime)"
                             " ENGINE = MergeTree() ORDER BY version"));
        query(QStringLiteral("INSERT INTO %1.schema_version VALUES (1, now())"));
        query(QStringLiteral("INSERT INTO %1.packages%2 VALUES (11, '2024-04-30T09:00:00.000Z', 1714467600, 'k', '1.0.0.0',"
                             " '1.0.0.0', '1.0.0.0', '2024-04-30T11:00:00', 500, 400, 2)"));
        // Package 11 announces two events and has them; the event of package 12 has no package row
        // and must not turn up in the figures below. The number after the text is the same time in
        // seconds: 1714467600 is 09:00:00 UTC on 2024-04-30.
        query(QStringLiteral("INSERT INTO %1.events%2 VALUES"
                             " (11, 0, '2024-04-30T09:00:00.000Z', 1714467600, 'k', '1.0.0.0', 'OldStart',"
                             "  ['DATE_TIME', 'mode'], ['text', 'text'], ['2024-04-30T10:59:00', 'first']),"
                             " (11, 1, '2024-04-30T09:00:00.000Z', 1714467600, 'k', '1.0.0.0', 'OldExport',"
                             "  ['DATE_TIME'], ['text'], ['2024-04-30T10:59:30']),"
                             " (12, 0, '2024-04-30T09:00:01.000Z', 1714467601, 'k', '1.0.0.0', 'NeverCounted',"
                             "  [], [], [])"));
        if (c.brokenOff)
            query(QStringLiteral("ALTER TABLE %1.events ADD COLUMN event_id String"));

        ClickHouseStore report;
        EXPECT_FALSE(report.Open(address, StatisticsStore::OpenMode::ExistingOnly));
        EXPECT_TRUE(report.LastError().contains(
            QStringLiteral("has the schema version 1; this collector reads 4 (serving it once migrates it)")))
            << report.LastError().toStdString();
        // The % before the closing quote is part of the LIKE pattern; no digit follows it, so
        // arg() leaves it alone. The pattern matches events and events_local.
        query(QStringLiteral("SELECT count() FROM system.columns WHERE database = '%1' AND table LIKE 'events%'"
                             " AND name = 'event_id' FORMAT TSV"));
        EXPECT_EQ(answer.toStdString(), c.brokenOff ? "1\n" : "0\n"); // the report changed nothing

        ClickHouseStore store;
        ASSERT_TRUE(store.Open(address, StatisticsStore::OpenMode::CreateOrOpen))
            << store.LastError().toStdString();
        query(QStringLiteral("SELECT max(version) FROM %1.schema_version FORMAT TSV"));
        EXPECT_EQ(answer.toStdString(), "4\n");
        query(QStringLiteral("SELECT count() FROM system.columns WHERE database = '%1' AND table LIKE 'events%'"
                             " AND name = 'event_id' FORMAT TSV"));
        EXPECT_EQ(answer.toStdString(), c.sharded ? "2\n" : "1\n"); // sharded: the local table and the Distributed one

        // Served: a package with ids, sent twice (its first answer was lost), and one without.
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
        const std::string named = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n"
                                  "<event name=\"NewA\"><param name=\"p\" type=\"text\" value=\"a\"/></event>\n"
                                  "<event name=\"NewB\"><param name=\"p\" type=\"text\" value=\"b\"/></event></package>";
        // The headers carry one id for the package and one for each of its two events. They are
        // the same in both sends, and that is how the second is known as a repeat.
        const httplib::Headers ids{{"X-Norvex-Package-Id", std::string(32, 'c')},
                                   {"X-Norvex-Event-Ids", std::string(32, 'a') + "," + std::string(32, 'b')}};
        for (int send = 0; send < 2; ++send) {
            auto answered = client.Post(target, ids, named, "text/xml;charset=utf-8");
            ASSERT_TRUE(answered);
            EXPECT_EQ(answered->status, 200) << answered->body;
        }
        auto plain = client.Post(target,
                                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n"
                                 "<event name=\"NewPlain\"></event></package>",
                                 "text/xml;charset=utf-8");
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->status, 200) << plain->body;
        server.Stop();
        serving.join();
        EXPECT_TRUE(served);

        // Served once more: nothing left to migrate, and the same counts.
        ClickHouseStore again;
        // ExistingOnly refused this store before the migration. That it opens now shows the
        // version is the current one.
        ASSERT_TRUE(again.Open(address, StatisticsStore::OpenMode::ExistingOnly))
            << again.LastError().toStdString();
        StoreTotals totals;
        std::vector<NameCount> names;
        std::vector<StoredEvent> events;
        ASSERT_TRUE(again.ReadTotals(totals) && again.ReadCountsByName(names) && again.ReadEvents(0, events))
            << again.LastError().toStdString();
        // Two events from before the migration, NewA and NewB once though sent twice, and
        // NewPlain: 5.
        EXPECT_EQ(totals.events, 5);
        EXPECT_EQ(totals.firstReceived, QStringLiteral("2024-04-30T09:00:00.000Z"));
        EXPECT_EQ(totals.firstEventTime, QStringLiteral("2024-04-30T10:59:00"));
        std::map<QString, qint64> counted;
        for (const NameCount& name : names)
            counted[name.name] = name.count;
        EXPECT_EQ(counted, (std::map<QString, qint64>{{QStringLiteral("NewA"), 1},
                                                      {QStringLiteral("NewB"), 1},
                                                      {QStringLiteral("NewPlain"), 1},
                                                      {QStringLiteral("OldExport"), 1},
                                                      {QStringLiteral("OldStart"), 1}}));
        // The usage views count the same: the migrated events once, the one sent twice once.
        std::vector<NameParameters> used;
        ASSERT_TRUE(again.ReadParameters(used)) << again.LastError().toStdString();
        std::map<QString, qint64> usage;
        for (const NameParameters& name : used)
            usage[name.name] = name.events;
        EXPECT_EQ(usage, counted);
        ASSERT_EQ(events.size(), 5u);
        // The oldest first, as stored by the version before, parameters in their order.
        EXPECT_EQ(events[0].name, QStringLiteral("OldStart"));
        EXPECT_EQ(events[0].packageId, 11);
        EXPECT_EQ(events[0].receivedAt, QStringLiteral("2024-04-30T09:00:00.000Z"));
        ASSERT_EQ(events[0].params.size(), 2u);
        EXPECT_EQ(events[0].params[1].name, QStringLiteral("mode"));
        EXPECT_EQ(events[0].params[1].value, QStringLiteral("first"));
        EXPECT_EQ(events[1].name, QStringLiteral("OldExport"));
    }
}

} // namespace

// The usage views give on ClickHouse what they give on SQLite, both what the fixture works out
// by hand; a store of the layouts before is migrated with the events it holds, and migrating
// again (as after a migration that broke off) adds nothing.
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
    // Read before a merge is forced: rows of one key may still lie in several parts, and the reads
    // have to combine them.
    const std::string unmerged = UsageFixture::Views(clickhouse);
    // What merges do to the aggregates changes no figure.
    ASSERT_TRUE(m_server.Query(QStringLiteral("OPTIMIZE TABLE norvex.usage_counts FINAL"), answer))
        << m_server.Error().toStdString();
    const std::string views = UsageFixture::Views(clickhouse);
    EXPECT_EQ(views, unmerged);
    EXPECT_EQ(views, UsageFixture::Views(sqlite));
    // The expected text does not come from either store, so both being wrong in the same way would
    // show as well.
    EXPECT_EQ(views, UsageFixture::Expected);

    // The layout before: views of uniq states over a Null table, at version 3.
    for (const char* statement :
         {"DROP TABLE norvex.usage_counts", "DROP TABLE norvex.schema_version",
          "CREATE TABLE norvex.usage_events (day Date, huid String, event_key UInt64) ENGINE = Null",
          "CREATE TABLE norvex.usage_names (day Date, events AggregateFunction(uniq, UInt64))"
          " ENGINE = AggregatingMergeTree() PARTITION BY toYYYYMM(day) ORDER BY day",
          "CREATE MATERIALIZED VIEW norvex.usage_names_view TO norvex.usage_names AS SELECT day,"
          " uniqState(event_key) AS events FROM norvex.usage_events GROUP BY day",
          "CREATE TABLE norvex.schema_version (version UInt32, applied_at DateTime) ENGINE = MergeTree() ORDER BY version",
          "INSERT INTO norvex.schema_version VALUES (3, now())"})
        ASSERT_TRUE(m_server.Query(QString::fromLatin1(statement), answer)) << statement << ": " << m_server.Error().toStdString();
    // The events and packages tables are still those of the current layout; only the usage tables
    // and the version were set back. ExistingOnly has to refuse, and the loop below does the
    // migrating.
    ClickHouseStore reader;
    EXPECT_FALSE(reader.Open(Address(m_server), StatisticsStore::OpenMode::ExistingOnly));
    EXPECT_TRUE(reader.LastError().contains(QStringLiteral("has the schema version 3; this collector reads 4 (serving it once migrates it)")))
        << reader.LastError().toStdString();
    // The first round fills usage_counts from the stored events. The second sets the version back
    // to 3 with that table already filled, and the figures have to come out the same, so filling
    // it again must not add up.
    for (int migration = 0; migration < 2; ++migration) {
        SCOPED_TRACE(migration == 0 ? "migrated" : "migrated again");
        if (migration == 1) {
            // As if the first had broken off before it recorded its version.
            for (const char* statement : {"DROP TABLE norvex.schema_version",
                                          "CREATE TABLE norvex.schema_version (version UInt32, applied_at DateTime)"
                                          " ENGINE = MergeTree() ORDER BY version",
                                          "INSERT INTO norvex.schema_version VALUES (3, now())"})
                ASSERT_TRUE(m_server.Query(QString::fromLatin1(statement), answer)) << m_server.Error().toStdString();
        }
        ClickHouseStore migrated;
        ASSERT_TRUE(migrated.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen))
            << migrated.LastError().toStdString();
        EXPECT_EQ(UsageFixture::Views(migrated), UsageFixture::Expected);
        ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT name FROM system.tables WHERE database = 'norvex'"
                                                  " AND name LIKE 'usage%' FORMAT TSV"),
                                   answer));
        // The tables of version 3 and their view are gone, and the new table alone remains under
        // the prefix.
        EXPECT_EQ(answer.toStdString(), "usage_counts\n");
    }
    // Every migrated event is claimed once, so none of them sent again counts anew.
    StoreTotals totals;
    ASSERT_TRUE(reader.Open(Address(m_server), StatisticsStore::OpenMode::ExistingOnly) && reader.ReadTotals(totals))
        << reader.LastError().toStdString();
    ASSERT_TRUE(m_server.Query(QStringLiteral("SELECT count(), uniqExact(event_id) FROM norvex.usage_counts WHERE kind = 6"
                                              " FORMAT TSV"),
                               answer));
    // As many rows as distinct ids, and both as many as there are events: no event lacks a row and
    // none has two.
    EXPECT_EQ(answer.toStdString(), std::to_string(totals.events) + "\t" + std::to_string(totals.events) + "\n");
}

// An event is counted once however its copies come: twice in one package, in two packages of
// one write, in writes side by side, or again after a write that stored its events and
// failed before it counted them.
TEST_F(ClickHouseStoreTest, AnEventSentAgainIsCountedOnceWhateverBefellItsFirstCopy)
{
    ClickHouseStore store;
    ASSERT_TRUE(store.Open(Address(m_server), StatisticsStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    // The packages here share one receipt, so arrival time, key and version say nothing about
    // which events are copies; the ids do.
    const PackageReceipt receipt = Receipt("2024-05-01T10:00:00.000Z", QStringLiteral("k"), "1.0.0.0");
    // Events named after what happens to them, each with its own id, of two users.
    const auto package = [](std::initializer_list<std::pair<const char*, char>> events) {
        // The character is repeated 32 times to make the id, and its code picks the user: '1' is
        // 49, odd, so u1; '2' is 50, so u2. Equal ids therefore also have equal users.
        Package made;
        made.tracker = QStringLiteral("1.0.0.0");
        for (const auto& [name, id] : events)
            made.events.push_back(PackageEvent{QString::fromLatin1(name),
                                               {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"),
                                                             QStringLiteral("2024-04-30T09:00:00")},
                                                PackageParam{QStringLiteral("HUID"), QStringLiteral("text"),
                                                             id % 2 ? QStringLiteral("u1") : QStringLiteral("u2")},
                                                PackageParam{QStringLiteral("format"), QStringLiteral("text"),
                                                             QStringLiteral("mp4")}},
                                               QString(32, QLatin1Char(id))});
        return made;
    };
    // Seven events with five ids: TwiceInOne and InTwoPackages each come in two copies, while Once
    // is a name shared by three events with the ids 2, 4 and 5. The name alone must not make two
    // events the same.
    const Package twiceInOne = package({{"TwiceInOne", '1'}, {"TwiceInOne", '1'}, {"Once", '2'}});
    const Package first = package({{"InTwoPackages", '3'}, {"Once", '4'}});
    const Package second = package({{"InTwoPackages", '3'}, {"Once", '5'}});
    std::vector<qint64> ids;
    ASSERT_TRUE(store.StorePackages({{&receipt, &twiceInOne}, {&receipt, &first}, {&receipt, &second}}, ids))
        << store.LastError().toStdString();

    // Writes side by side, each with the same two events.
    const Package sideBySide = package({{"SideBySide", '6'}, {"SideBySide", '7'}});
    std::vector<std::thread> writers;
    std::atomic<int> stored{0};
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&] {
            // A vector per thread, since StorePackages writes into it; the store, the receipt and
            // the package are shared.
            std::vector<qint64> written;
            stored += store.StorePackages({{&receipt, &sideBySide}}, written) ? 1 : 0;
        });
    for (std::thread& writer : writers)
        writer.join();
    // A writer that comes second must succeed as well: an event counted already is no failure.
    EXPECT_EQ(stored, 8) << store.LastError().toStdString();

    // With the usage table away, a write stores its events and packages and then fails.
    QByteArray answer;
    // Both events reach the events and packages tables before the write fails, and their counting
    // is what is missing. The second send has to count them, although their ids are already in the
    // events table.
    const Package failedFirst = package({{"AfterAFailure", '8'}, {"AfterAFailure", '9'}});
    ASSERT_TRUE(m_server.Query(QStringLiteral("RENAME TABLE norvex.usage_counts TO norvex.usage_away"), answer));
    EXPECT_FALSE(store.StorePackages({{&receipt, &failedFirst}}, ids));
    ASSERT_TRUE(m_server.Query(QStringLiteral("RENAME TABLE norvex.usage_away TO norvex.usage_counts"), answer));
    ASSERT_TRUE(store.StorePackages({{&receipt, &failedFirst}}, ids)) << store.LastError().toStdString();

    std::vector<NameParameters> names;
    ASSERT_TRUE(store.ReadParameters(names)) << store.LastError().toStdString();
    std::map<QString, qint64> counted;
    for (const NameParameters& name : names)
        counted[name.name] = name.events;
    // Once has 3, one for each of its ids; SideBySide has 2 although eight writers sent its two
    // events. The sum is 9.
    EXPECT_EQ(counted, (std::map<QString, qint64>{{QStringLiteral("AfterAFailure"), 2},
                                                  {QStringLiteral("InTwoPackages"), 1},
                                                  {QStringLiteral("Once"), 3},
                                                  {QStringLiteral("SideBySide"), 2},
                                                  {QStringLiteral("TwiceInOne"), 1}}));
    std::vector<UserPeriod> days;
    std::vector<ValueCount> values;
    qint64 events = 0;
    ASSERT_TRUE(store.ReadUsers(UsageBucket::Day, days) && store.ReadValues(QStringLiteral("Once"), QStringLiteral("format"), values, events))
        << store.LastError().toStdString();
    // The events share one DATE_TIME and one arrival time, so they fall on a single day.
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].events, 9);
    EXPECT_EQ(days[0].users, 2);
    // The events have the same format, mp4, so one value remains, with the three events named
    // Once.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].events, 3);
    StoreTotals totals;
    ASSERT_TRUE(store.ReadTotals(totals));
    EXPECT_EQ(totals.events, 9);
}
