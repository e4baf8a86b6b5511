/*
 * Exercises the SQLite store of event packages through real database files in temporary
 * directories. The fixture opens a fresh store for writing, the tests put packages in through
 * StorePackage, and the Read methods, sometimes on a second store over the same file, have to give
 * them back. Two tests run reads beside writes on other threads and check that neither holds up
 * nor distorts the other. The last tests, which do without the fixture, prepare files by raw SQL
 * and check which of them Open takes, refuses or migrates. The expected totals follow from the
 * helper package: two events, 321 bytes of documents and a receipt of 400 body bytes.
 */
#include "collector/EventStore.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace Norvex::Collector;

namespace {

// The first event has no parameters, the second has three, two of them under the same name, so a
// store that keyed parameters by name would lose one. The argument lands in params[1] of the
// second event, where tests put a number to tell packages apart or a word for a trigger to catch.
Package TwoEvents(const QString& secondValue = QStringLiteral("mp4"))
{
    Package package;
    package.tracker = QStringLiteral("1.0.0.0");
    package.documentsBytes = 321;
    package.events.push_back(PackageEvent{QStringLiteral("AppStart"), {}});
    package.events.push_back(PackageEvent{
        QStringLiteral("ExportDone"),
        {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2019-03-14T15:09:26")},
         PackageParam{QStringLiteral("format"), QStringLiteral("text"), secondValue},
         PackageParam{QStringLiteral("format"), QStringLiteral("text"), QStringLiteral("again")}}});
    return package;
}

// The product key holds a quote and an SQL statement: it comes back unchanged only if the store
// treats it as data and not as part of its SQL text. The 400 body bytes are what the threaded test
// multiplies by the number of packages.
PackageReceipt Receipt()
{
    return PackageReceipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("key'); DROP TABLE events;--"),
                          QStringLiteral("1.2.0.0"), QStringLiteral("1.0.0.0"), QStringLiteral("2024-05-01T12:00:00"),
                          400};
}

// Runs one statement on the file through a connection of its own.
void RawExecute(const QString& path, const char* sql)
{
    // SQLite creates a file that does not exist yet, which is how the open tests make their
    // foreign, newer and old databases.
    sqlite3* db = nullptr;
    // A fatal assertion in a helper leaves only the helper, so the calling test goes on after it.
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    // sqlite3_exec runs all the statements in the text in order and stops at the first that fails.
    // The migration test relies on this to build a whole schema with its rows in one call.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    // SQLite leaves the message null on success, and streaming a null char pointer is not allowed,
    // hence the empty text. Freeing a null message below does nothing.
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// googletest builds a new fixture object for each test, so each one starts with its own directory
// and an empty database, and the counts expected below start from zero.
class EventStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may take an open
        // store for granted.
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("collector.sqlite"));
        ASSERT_TRUE(m_store.Open(m_path, EventStore::OpenMode::CreateOrOpen)) << m_store.LastError().toStdString();
    }

    // Members are destroyed in reverse order: the store goes first and the directory last, so the
    // files are not removed while the store object still exists. Keep the directory declared ahead
    // of the store.
    QTemporaryDir m_dir;
    QString m_path;
    EventStore m_store;
};

TEST_F(EventStoreTest, StoresAPackageWithEveryEventAndParameterInOrder)
{
    // A stored package gives a positive id, a failed one -1, as the trigger test below shows.
    const qint64 id = m_store.StorePackage(Receipt(), TwoEvents());
    ASSERT_GT(id, 0) << m_store.LastError().toStdString();

    // A second, read-only connection sees the package while the writer stays open.
    EventStore reader;
    // ExistingOnly is the mode that refuses a missing file, so this also proves that the writer
    // has already put the database on disk.
    ASSERT_TRUE(reader.Open(m_path, EventStore::OpenMode::ExistingOnly)) << reader.LastError().toStdString();

    std::vector<StoredPackage> packages;
    ASSERT_TRUE(reader.ReadPackages(packages));
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].id, id);
    // The key with the quote and the DROP TABLE text has to come back character for character; the
    // events read further down show that the table is still there.
    EXPECT_EQ(packages[0].receipt.productKey, Receipt().productKey);
    EXPECT_EQ(packages[0].receipt.productVersion, QStringLiteral("1.2.0.0"));
    EXPECT_EQ(packages[0].receipt.tracker, QStringLiteral("1.0.0.0"));
    EXPECT_EQ(packages[0].receipt.curTimeLocal, QStringLiteral("2024-05-01T12:00:00"));
    EXPECT_EQ(packages[0].receipt.receivedAt, QStringLiteral("2024-05-01T10:00:00.000Z"));
    EXPECT_EQ(packages[0].receipt.bodyBytes, 400);
    // The tracker named inside the package is kept apart from the one in the receipt, though both
    // have the same value here.
    EXPECT_EQ(packages[0].packageTracker, QStringLiteral("1.0.0.0"));
    EXPECT_EQ(packages[0].documentsBytes, 321);
    EXPECT_EQ(packages[0].eventCount, 2);

    std::vector<StoredEvent> events;
    // A limit of 0 means no limit: both events come back.
    ASSERT_TRUE(reader.ReadEvents(0, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, QStringLiteral("AppStart"));
    EXPECT_TRUE(events[0].params.empty());
    EXPECT_EQ(events[1].name, QStringLiteral("ExportDone"));
    EXPECT_EQ(events[1].packageId, id);
    ASSERT_EQ(events[1].params.size(), 3u);
    // Both parameters named "format" survive, in the order they were given.
    EXPECT_EQ(events[1].params[1].value, QStringLiteral("mp4"));
    EXPECT_EQ(events[1].params[2].value, QStringLiteral("again"));

    StoreTotals totals;
    ASSERT_TRUE(reader.ReadTotals(totals));
    EXPECT_EQ(totals.packages, 1);
    EXPECT_EQ(totals.events, 2);
    // The time comes from the DATE_TIME parameter of the second event. The receipt's times are of
    // 2024, so a total taken from them would not match.
    EXPECT_EQ(totals.firstEventTime, QStringLiteral("2019-03-14T15:09:26"));
}

TEST_F(EventStoreTest, LatestEventsAreTheNewestOldestFirst)
{
    // Three packages give six events: AppStart, ExportDone 0, AppStart, ExportDone 1, AppStart,
    // ExportDone 2. The newest three are the last three of that row, so the result starts in the
    // middle of the second package, with ExportDone 1.
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(m_store.StorePackage(Receipt(), TwoEvents(QString::number(i))), 0);
    std::vector<StoredEvent> events;
    ASSERT_TRUE(m_store.ReadEvents(3, events));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].params[1].value, QStringLiteral("1"));
    EXPECT_EQ(events[1].name, QStringLiteral("AppStart"));
    EXPECT_EQ(events[2].params[1].value, QStringLiteral("2"));
}

// A failure at the last row must take the whole package back, not leave its first events.
TEST_F(EventStoreTest, AFailureInsideAPackageStoresNothingOfIt)
{
    // The trigger is stored in the database file, so it also acts on the store's connection, which
    // is already open. It looks for the word in the params column, where an event's row holds its
    // parameters as text. Only ExportDone carries "boom"; AppStart passes the trigger.
    RawExecute(m_path,
               "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.params LIKE '%boom%'"
               " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    EXPECT_EQ(m_store.StorePackage(Receipt(), TwoEvents(QStringLiteral("boom"))), -1);
    // The text given to RAISE has to reach the caller, so the store must take the error message
    // before its rollback can replace it.
    EXPECT_TRUE(m_store.LastError().contains(QLatin1String("refused"))) << m_store.LastError().toStdString();

    StoreTotals totals;
    ASSERT_TRUE(m_store.ReadTotals(totals));
    // The row of the package itself has to go as well, not just its events.
    EXPECT_EQ(totals.packages, 0);
    EXPECT_EQ(totals.events, 0);

    // The connection is usable again afterwards.
    EXPECT_GT(m_store.StorePackage(Receipt(), TwoEvents()), 0);
}

TEST_F(EventStoreTest, CountsSettingsAnswersByCode)
{
    // One answer with code 0 and two with code 7 make two groups, expected in rising order of
    // code: 0 with a count of 1, then 7 with a count of 2.
    for (int code : {0, 7, 7})
        ASSERT_TRUE(m_store.StoreSettingsRequest(SettingsRequestRecord{QStringLiteral("t"), QStringLiteral("k"),
                                                                       QStringLiteral("v"), QStringLiteral("1"), code}));
    std::vector<CodeCount> counts;
    ASSERT_TRUE(m_store.ReadSettingsCounts(counts));
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].errorCode, 0);
    EXPECT_EQ(counts[0].count, 1);
    EXPECT_EQ(counts[1].errorCode, 7);
    EXPECT_EQ(counts[1].count, 2);
}

// Served, every read runs on a connection of its own: a write the server takes while a read
// is still in its transaction goes through at once, and the next read sees it.
TEST_F(EventStoreTest, WritesGoThroughWhileAnyReadIsInProgress)
{
    // One package is there before the first read, which is why the running count below starts at
    // 1.
    ASSERT_GT(m_store.StorePackage(Receipt(), TwoEvents()), 0) << m_store.LastError().toStdString();

    StoreTotals totals;
    std::vector<NameCount> names;
    std::vector<ProductCount> products;
    std::vector<CodeCount> codes;
    std::vector<TimeCount> timeline;
    std::vector<StoredPackage> packages;
    std::vector<StoredEvent> events;
    std::vector<RefusedKeyCount> refusals;
    std::vector<UserPeriod> users;
    std::vector<VersionDay> adoption;
    std::vector<ExceptionCount> exceptions;
    std::vector<ExceptionFreeDay> exceptionFree;
    std::vector<NameParameters> parameters;
    std::vector<ValueCount> values;
    qint64 valueEvents = 0;
    std::vector<RetentionCell> retention;
    // Each entry pairs a name for the failure trace with a call that fills one of the variables
    // above. The calls hold references to them, so the variables have to outlive the list. Apart
    // from the totals, the figures read are not checked here: what counts is that the read
    // succeeds and lets the write through. A new Read method needs an entry of its own to be
    // covered.
    const std::vector<std::pair<const char*, std::function<bool()>>> reads = {
        {"totals", [&] { return m_store.ReadTotals(totals); }},
        {"names", [&] { return m_store.ReadCountsByName(names); }},
        {"products", [&] { return m_store.ReadCountsByProduct(products); }},
        {"settings", [&] { return m_store.ReadSettingsCounts(codes); }},
        {"timeline", [&] { return m_store.ReadTimeline(10, timeline); }},
        {"packages", [&] { return m_store.ReadPackages(packages); }},
        {"events", [&] { return m_store.ReadEvents(0, events); }},
        {"refusals", [&] { return m_store.ReadRefusals(refusals); }},
        {"users", [&] { return m_store.ReadUsers(UsageBucket::Day, users); }},
        {"adoption", [&] { return m_store.ReadAdoption(adoption); }},
        {"exceptions", [&] { return m_store.ReadExceptions(exceptions); }},
        {"exception free", [&] { return m_store.ReadExceptionFree(exceptionFree); }},
        {"parameters", [&] { return m_store.ReadParameters(parameters); }},
        {"values",
         [&] { return m_store.ReadValues(QStringLiteral("ExportDone"), QStringLiteral("format"), values, valueEvents); }},
        {"retention", [&] { return m_store.ReadRetention(4, retention); }},
    };

    qint64 stored = 1;
    for (const auto& [what, read] : reads) {
        SCOPED_TRACE(what);
        // Held open, the read waits for a write on another thread; a read that kept the
        // writer's lock would make it wait until the deadline.
        std::future<qint64> write;
        // The hook writes on its first call only, so a read that calls it several times still adds
        // exactly one package and the count stays predictable.
        bool hookRan = false;
        bool writtenDuringRead = false;
        m_store.SetReadHook([&] {
            if (hookRan)
                return;
            hookRan = true;
            // The write needs another thread because this one is in the middle of the read and
            // waits here. The bounded wait turns a blocked write into a failed assertion: the hook
            // returns after ten seconds, the read ends and the write can finish.
            write = std::async(std::launch::async, [this] { return m_store.StorePackage(Receipt(), TwoEvents()); });
            writtenDuringRead = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        });
        EXPECT_TRUE(read()) << m_store.LastError().toStdString();
        // The hook refers to locals of this loop pass, so it has to be taken off before they go
        // out of scope.
        m_store.SetReadHook({});
        // Had the hook not run, the future would be empty and calling get on it below would be
        // undefined, so this has to stop the test.
        ASSERT_TRUE(hookRan);
        ASSERT_TRUE(writtenDuringRead);
        EXPECT_GT(write.get(), 0) << m_store.LastError().toStdString();
        ++stored;

        ASSERT_TRUE(m_store.ReadTotals(totals)) << m_store.LastError().toStdString();
        // After the first read two packages and four events are expected, and each further read
        // adds one package with its two events.
        EXPECT_EQ(totals.packages, stored);
        EXPECT_EQ(totals.events, 2 * stored);
    }
}

// Packages written one after another while several threads read: every read sees whole
// writes, and its figures, taken by different statements, agree with each other.
TEST_F(EventStoreTest, ReadsBesideWritesFromSeveralThreadsAgreeWithThemselves)
{
    // With 300 packages, one per second, the times run from minute 00 to 04. The padded fields
    // give all of them the same width, so their text order is their time order: package 125 is
    // received at 10:02:05.
    constexpr int Packages = 300;
    const auto receivedAt = [](int n) {
        return QStringLiteral("2024-05-01T10:%1:%2.000Z").arg(n / 60, 2, 10, QLatin1Char('0')).arg(n % 60, 2, 10, QLatin1Char('0'));
    };
    const auto dateTime = [](int n) {
        return QStringLiteral("2019-03-14T15:%1:%2").arg(n / 60, 2, 10, QLatin1Char('0')).arg(n % 60, 2, 10, QLatin1Char('0'));
    };

    // Atomic because the writer sets it while the readers poll it.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int n = 0; n < Packages; ++n) {
            PackageReceipt receipt = Receipt();
            receipt.receivedAt = receivedAt(n);
            Package package = TwoEvents();
            package.events[1].params[0].value = dateTime(n);
            // A fatal assertion would return from the thread's function before the flag is
            // cleared, and the readers would loop for ever. Recording the failure and breaking out
            // still reaches the line that clears it.
            if (m_store.StorePackage(receipt, package) <= 0) {
                ADD_FAILURE() << "package " << n << ": " << m_store.LastError().toStdString();
                break;
            }
        }
        writing = false;
    });

    // Each reader touches only its own element, and neither vector is resized once the threads
    // run, so no lock is needed. The main thread looks at them after joining.
    std::vector<std::string> faults(3);
    std::vector<int> readsDone(faults.size(), 0);
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < faults.size(); ++r) {
        readers.emplace_back([&, r] {
            qint64 before = 0;
            std::string& fault = faults[r];
            // At least one read after the last write.
            for (bool last = false; fault.empty() && !last;) {
                // The flag is taken before the read, not after it. If writing had already ended
                // here, the read that follows must see all 300 packages; taken afterwards, the
                // last package could slip in between the read and the check.
                last = !writing;
                StoreTotals totals;
                std::vector<NameCount> names;
                if (!m_store.ReadTotals(totals) || !m_store.ReadCountsByName(names)) {
                    fault = "read failed: " + m_store.LastError().toStdString();
                    break;
                }
                ++readsDone[r];
                const qint64 n = totals.packages;
                // Packages are never deleted here, so a smaller count than in the previous read
                // means that an older state was served.
                if (n < before)
                    fault = "the packages went from " + std::to_string(before) + " to " + std::to_string(n);
                else if (n > 0
                         && (totals.events != 2 * n || totals.bodyBytes != 400 * n
                             || totals.lastReceived != receivedAt(int(n - 1))
                             || totals.lastEventTime != dateTime(int(n - 1))))
                    fault = "totals of " + std::to_string(n) + " packages: " + std::to_string(totals.events)
                            + " events, last received " + totals.lastReceived.toStdString() + ", last event time "
                            + totals.lastEventTime.toStdString();
                before = n;
            }
            // A reader leaves the loop without a fault only after a read that began when the
            // writer was done. A writer that gave up early therefore shows here too.
            if (fault.empty() && before != Packages)
                fault = "the last read saw " + std::to_string(before) + " packages";
        });
    }
    // The writer comes first, since the readers stop only once it has cleared the flag.
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    for (std::size_t r = 0; r < faults.size(); ++r) {
        EXPECT_EQ(faults[r], std::string()) << "reader " << r;
        EXPECT_GT(readsDone[r], 0);
    }
}

// A read's error tells what failed on the reads' connection, not the writer's state.
TEST_F(EventStoreTest, AFailedReadReportsItsOwnConnectionsError)
{
    ASSERT_GT(m_store.StorePackage(Receipt(), TwoEvents()), 0);
    // The table is dropped through a separate connection, so the store learns of it only when its
    // own query fails.
    RawExecute(m_path, "DROP TABLE settings_requests");
    std::vector<CodeCount> counts;
    EXPECT_FALSE(m_store.ReadSettingsCounts(counts));
    // The message has two parts: what the store was doing, then SQLite's own text for the
    // connection that failed.
    EXPECT_EQ(m_store.LastError(), QStringLiteral("cannot count the settings requests: no such table: settings_requests"));
    // The writes carry on.
    EXPECT_GT(m_store.StorePackage(Receipt(), TwoEvents()), 0) << m_store.LastError().toStdString();
}

TEST(EventStoreOpen, RefusesFilesThatAreNotItsOwn)
{
    QTemporaryDir dir;
    const QString foreign = dir.filePath(QStringLiteral("foreign.sqlite"));
    // This file has user_version 0, SQLite's default, just like a brand-new one. The version alone
    // cannot tell them apart; what differs is the table that is already there.
    RawExecute(foreign, "CREATE TABLE customers (name TEXT)");
    const QString newer = dir.filePath(QStringLiteral("newer.sqlite"));
    // Version 9 is above the 4 that this collector reads, so the file has to be refused even in
    // the mode that may create and migrate.
    RawExecute(newer, "PRAGMA user_version = 9");
    const QString text = dir.filePath(QStringLiteral("text.sqlite"));
    {
        // The block closes the file, and so flushes it, before the store opens it.
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("these are not the tables you are looking for, not even close to it, no.\n");
    }

    EventStore store;
    // The same object is used for all the attempts, so a refused Open must leave it fit for the
    // next one.
    EXPECT_FALSE(store.Open(foreign, EventStore::OpenMode::CreateOrOpen));
    EXPECT_TRUE(store.LastError().contains(QLatin1String("not a collector database")));
    EXPECT_FALSE(store.Open(newer, EventStore::OpenMode::CreateOrOpen));
    EXPECT_TRUE(store.LastError().contains(QLatin1String("schema version 9")));
    EXPECT_FALSE(store.Open(text, EventStore::OpenMode::ExistingOnly));
    EXPECT_FALSE(store.LastError().isEmpty());

    // The report never creates a database that is not there.
    const QString missing = dir.filePath(QStringLiteral("missing.sqlite"));
    // SQLite would by default create the file on opening, so the check below looks at the disk as
    // well as at the result.
    EXPECT_FALSE(store.Open(missing, EventStore::OpenMode::ExistingOnly));
    EXPECT_FALSE(QFile::exists(missing));
}

// A database of the first layout (a row per parameter) is rewritten in place when the server
// opens it, with every event and parameter as before; the report alone does not change it.
TEST(EventStoreOpen, MigratesTheFirstLayoutAndReadsItAsBefore)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.sqlite"));
    // Here params is a table of its own, with one row per parameter, where the current layout
    // keeps them in a column of events. The rows cover what a rewrite could lose: an event without
    // parameters, positions inserted as 2, 0, 1, and a value with quotes and a line break. The
    // version is set last, once the tables are filled.
    RawExecute(path,
               "CREATE TABLE packages (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, product_key TEXT NOT NULL,"
               " product_version TEXT NOT NULL, tracker TEXT NOT NULL, package_tracker TEXT NOT NULL,"
               " cur_time_local TEXT NOT NULL, body_bytes INTEGER NOT NULL, documents_bytes INTEGER NOT NULL,"
               " event_count INTEGER NOT NULL);"
               "CREATE TABLE events (id INTEGER PRIMARY KEY, package_id INTEGER NOT NULL REFERENCES packages(id)"
               " ON DELETE CASCADE, position INTEGER NOT NULL, name TEXT NOT NULL);"
               "CREATE INDEX events_by_package ON events(package_id);"
               "CREATE INDEX events_by_name ON events(name);"
               "CREATE TABLE params (event_id INTEGER NOT NULL REFERENCES events(id) ON DELETE CASCADE,"
               " position INTEGER NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, value TEXT NOT NULL,"
               " PRIMARY KEY (event_id, position)) WITHOUT ROWID;"
               "CREATE INDEX params_by_name ON params(name);"
               "CREATE TABLE settings_requests (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL,"
               " product_key TEXT NOT NULL, product_version TEXT NOT NULL, tracker TEXT NOT NULL,"
               " error_code INTEGER NOT NULL);"
               "INSERT INTO packages VALUES (1, '2024-05-01T10:00:00.000Z', 'k', '1.0', '1.0.0.0', '1.0.0.0', 'x',"
               " 400, 321, 2);"
               "INSERT INTO events VALUES (1, 1, 0, 'AppStart'), (2, 1, 1, 'ExportDone');"
               // Inserted out of order: the position decides.
               "INSERT INTO params VALUES (2, 2, 'format', 'text', 'a \"quoted\"\nline'),"
               " (2, 0, 'DATE_TIME', 'text', '2019-03-14T15:09:26'), (2, 1, 'size', 'numeric', '12');"
               "PRAGMA user_version = 1;");

    EventStore reader;
    // Opening for reading must not migrate. The refusal names both versions, the file's 1 and the
    // expected 4.
    EXPECT_FALSE(reader.Open(path, EventStore::OpenMode::ExistingOnly));
    EXPECT_TRUE(reader.LastError().contains(QLatin1String("schema version 1; this collector reads 4")))
        << reader.LastError().toStdString();

    EventStore store;
    ASSERT_TRUE(store.Open(path, EventStore::OpenMode::CreateOrOpen)) << store.LastError().toStdString();
    std::vector<StoredEvent> events;
    ASSERT_TRUE(store.ReadEvents(0, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].params.empty());
    ASSERT_EQ(events[1].params.size(), 3u);
    // Position 0 was inserted second and still comes first.
    EXPECT_EQ(events[1].params[0].name, QStringLiteral("DATE_TIME"));
    EXPECT_EQ(events[1].params[1].type, QStringLiteral("numeric"));
    EXPECT_EQ(events[1].params[2].value, QStringLiteral("a \"quoted\"\nline"));
    StoreTotals totals;
    ASSERT_TRUE(store.ReadTotals(totals));
    EXPECT_EQ(totals.events, 2);
    // The migrated DATE_TIME parameter has to feed the totals just as that of a newly stored event
    // does.
    EXPECT_EQ(totals.firstEventTime, QStringLiteral("2019-03-14T15:09:26"));

    // New packages go in beside the migrated ones, and the report now opens the file.
    EXPECT_GT(store.StorePackage(Receipt(), TwoEvents()), 1);
    // The writer is closed so that the reader depends only on what has reached the disk.
    store.Close();
    ASSERT_TRUE(reader.Open(path, EventStore::OpenMode::ExistingOnly)) << reader.LastError().toStdString();
    ASSERT_TRUE(reader.ReadTotals(totals));
    // One migrated package and one new one, with two events each.
    EXPECT_EQ(totals.packages, 2);
    EXPECT_EQ(totals.events, 4);
}

} // namespace
