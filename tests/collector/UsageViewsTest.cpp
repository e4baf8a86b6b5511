/*
 * Checks the usage figures of a SQLite-backed EventStore and what the dashboard's API makes of
 * them. Tests on the fixture class start from a store filled by UsageFixture::Load and compare
 * UsageFixture::Views with the Expected text worked out by hand, or send requests through
 * Dashboard::Answer and compare JSON and CSV. The batch tests open stores of their own, because
 * the split of packages into writes, a failing write and the exact texts are what they vary. The
 * last test parses queries alone and touches no store. Figures in the API test build on one
 * another: it stores further packages after its first checks, so its steps have to stay in order.
 */
#include "UsageFixture.h"

#include "collector/ApiQuery.h"
#include "collector/Dashboard.h"
#include "collector/EventStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace Norvex::Collector;

namespace {

// Gives a test its own database file in a temporary folder, filled with the fixture's packages one
// write at a time, since Load is called without batches.
class UsageViewsTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on an open
    // store with the whole fixture in it.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("db.sqlite"));
        ASSERT_TRUE(m_store.Open(m_path, StatisticsStore::OpenMode::CreateOrOpen)) << m_store.LastError().toStdString();
        std::string error;
        ASSERT_TRUE(UsageFixture::Load(m_store, error)) << error;
    }

    // Answers a request in process: a Dashboard with the default configuration is built for this
    // one call over m_store, so nothing a former Dashboard object held can colour the answer,
    // while packages stored between two calls do show.
    DashboardAnswer Get(const std::string& path, std::multimap<std::string, std::string> query)
    {
        return Dashboard(m_store, DashboardConfig()).Answer("GET", path, query, std::string());
    }

    // A status other than 200 is recorded but does not stop the test. A body that is no JSON
    // object then parses to an empty object, so the caller's comparisons fail as well instead of
    // reading something invalid.
    QJsonObject GetJson(const std::string& path, std::multimap<std::string, std::string> query)
    {
        const DashboardAnswer answer = Get(path, std::move(query));
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
    }

    // Members are destroyed in reverse order, so m_store is gone before m_dir removes the folder
    // with the database in it. Keep the folder declared ahead of the store.
    QTemporaryDir m_dir;
    QString m_path;
    EventStore m_store;
};

// All views are compared as one text, so a single wrong row under one of the filters is enough to
// fail. Expected is a C string, but the other side is a std::string, so the texts are compared and
// not the pointers.
TEST_F(UsageViewsTest, EveryViewCountsEachEventOnceAtItsOwnDay)
{
    EXPECT_EQ(UsageFixture::Views(m_store), UsageFixture::Expected);
}

// Packages are counted ahead of their write, each as if all its events were new; an event
// whose id is already stored, by an earlier write or by a package before it in the same
// write, must still count once. The fixture resends two events of its first package from its
// third, in another write or the same one.
TEST(UsageViewsBatchTest, EachEventCountsOnceHoweverThePackagesAreBatched)
{
    // Each grouping adds up to five packages. With {5} and {3, 2} the third package shares a write
    // with the first, whose events it resends; with {2, 3}, {1, 4} and {1, 1, 3} it comes in a
    // later write than the first.
    const std::vector<std::size_t> groupings[] = {{5}, {2, 3}, {3, 2}, {1, 4}, {1, 1, 3}};
    for (const std::vector<std::size_t>& batches : groupings) {
        // Tells the groupings apart in a failure message, for example "1 1 3 ".
        std::string name;
        for (const std::size_t size : batches)
            name += std::to_string(size) + " ";
        // A new folder and store for each grouping: in a shared database the counts of one round
        // would add to those of the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        EventStore store;
        ASSERT_TRUE(store.Open(dir.filePath(QStringLiteral("db.sqlite")), StatisticsStore::OpenMode::CreateOrOpen));
        std::string error;
        ASSERT_TRUE(UsageFixture::Load(store, error, batches)) << name << error;
        EXPECT_EQ(UsageFixture::Views(store), UsageFixture::Expected) << "batches of " << name;
    }
}

// Within one package and one write: an id given twice counts once, a package of events all
// stored before counts nothing, and a write that failed leaves nothing behind for the next.
TEST(UsageViewsBatchTest, ResentEventsAndFailedWritesAddNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("db.sqlite"));
    EventStore store;
    ASSERT_TRUE(store.Open(path, StatisticsStore::OpenMode::CreateOrOpen));
    // Events made here share one DATE_TIME and one HUID, so whatever is counted falls on one day
    // and belongs to one user; only name, format and id differ.
    const auto event = [](const char* name, const char* format, const char* id) {
        PackageEvent made;
        made.name = QString::fromLatin1(name);
        made.params = {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2024-05-01T10:00:00")},
                       PackageParam{QStringLiteral("HUID"), QStringLiteral("text"), QStringLiteral("u1")},
                       PackageParam{QStringLiteral("format"), QStringLiteral("text"), QString::fromLatin1(format)}};
        made.id = QString::fromLatin1(id);
        return made;
    };
    // Leaves the other fields of the package at their defaults, as the counts checked below come
    // from the events and the receipt.
    const auto package = [](std::vector<PackageEvent> events) {
        Package made;
        made.events = std::move(events);
        return made;
    };
    // One receipt serves all packages, so they belong to the same product and version and must end
    // up in a single row of ReadCountsByProduct.
    const PackageReceipt receipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("alpha"), QStringLiteral("1.0"),
                                 QString(), QString(), 10};
    const char idA[] = "aaaa";
    const char idB[] = "bbbb";

    // A write refused at its last event: its first package's counts must not reach the next write.
    sqlite3* db = nullptr;
    // A second connection to the file the store has open. The trigger is part of the database's
    // schema, not of this connection, so it also fires for the store's own inserts.
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // RAISE(ABORT) undoes the failing statement alone and leaves earlier statements of a
    // transaction in place, so the "gif" package goes away only if the store itself rolls its
    // write back. The condition looks for the format text within the params column.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.params LIKE '%boom%'"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The first package would be accepted by itself; the second carries "boom" and makes the whole
    // write fail. Had anything of the first survived, a "gif" row would turn up among the values
    // read below.
    EXPECT_FALSE(UsageFixture::StoreBatch(store, {receipt, receipt},
                                          {package({event("Export", "gif", "")}), package({event("Export", "boom", "")})}));
    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // Six events go in and three count. The first package brings idA as mp4, idA again and an
    // AppStart without an id; the second repeats idA and adds idB as jpeg; the third holds idB
    // alone and adds no event.
    ASSERT_TRUE(UsageFixture::StoreBatch(
        store, {receipt, receipt, receipt},
        {package({event("Export", "mp4", idA), event("Export", "mp4", idA), event("AppStart", "", "")}),
         package({event("Export", "mp4", idA), event("Export", "jpeg", idB)}), package({event("Export", "jpeg", idB)})}))
        << store.LastError().toStdString();

    std::vector<ValueCount> values;
    qint64 events = 0;
    ASSERT_TRUE(store.ReadValues(QStringLiteral("Export"), QStringLiteral("format"), values, events));
    // Two Export events remain, one for each id. The two values tie at one event, and the checks
    // expect them in the order of their texts, jpeg before mp4.
    EXPECT_EQ(events, 2);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].value + QLatin1Char('=') + QString::number(values[0].events), QStringLiteral("jpeg=1"));
    EXPECT_EQ(values[1].value + QLatin1Char('=') + QString::number(values[1].events), QStringLiteral("mp4=1"));
    std::vector<UserPeriod> days;
    ASSERT_TRUE(store.ReadUsers(UsageBucket::Day, days));
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].users, 1);
    // The two Export events and the AppStart. The user is counted once, as they share the HUID
    // "u1".
    EXPECT_EQ(days[0].events, 3);
    std::vector<ProductCount> products;
    ASSERT_TRUE(store.ReadCountsByProduct(products));
    ASSERT_EQ(products.size(), 1u);
    // Packages count even when they bring nothing new: the third adds to this figure although its
    // only event was stored already.
    EXPECT_EQ(products[0].packages, 3);
    EXPECT_EQ(products[0].events, 3);
}

// A row is known by its texts one by one: texts that run together alike ("form" + "atmp4",
// "format" + "mp4"), empty texts and control characters stay rows of their own.
TEST(UsageViewsBatchTest, RowsWhoseTextsRunTogetherStayApart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EventStore store;
    ASSERT_TRUE(store.Open(dir.filePath(QStringLiteral("db.sqlite")), StatisticsStore::OpenMode::CreateOrOpen));
    // These events have neither a HUID nor an id, so nothing but their parameter's name and value
    // can keep their rows apart.
    const auto event = [](const QString& param, const QString& value) {
        PackageEvent made;
        made.name = QStringLiteral("Export");
        made.params = {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2024-05-01T10:00:00")},
                       PackageParam{param, QStringLiteral("text"), value}};
        return made;
    };
    // Put together from QChars to hold a NUL and the character 1 inside the text. A store that
    // ended texts at a NUL would give back "a" and fail the comparison with this value further
    // down.
    const QString control = QStringLiteral("a") + QChar(0) + QChar(1) + QStringLiteral("b");
    Package package;
    package.events = {event(QStringLiteral("form"), QStringLiteral("atmp4")), event(QStringLiteral("format"), QStringLiteral("mp4")),
                      event(QStringLiteral("format"), QString()), event(QStringLiteral("format"), control)};
    const PackageReceipt receipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("alpha"), QStringLiteral("1.0"),
                                 QString(), QString(), 10};
    ASSERT_TRUE(UsageFixture::StoreBatch(store, {receipt}, {package})) << store.LastError().toStdString();

    // Lists a parameter's rows as "[value]=events"; the brackets make an empty value visible. It
    // uses EXPECT_TRUE because the fatal ASSERT macros cannot stand in a lambda that returns a
    // value.
    const auto values = [&store](const char* param) {
        std::vector<ValueCount> rows;
        qint64 events = 0;
        EXPECT_TRUE(store.ReadValues(QStringLiteral("Export"), QString::fromLatin1(param), rows, events));
        QStringList listed;
        for (const ValueCount& row : rows)
            listed << QStringLiteral("[%1]=%2").arg(row.value).arg(row.events);
        return listed.join(QLatin1Char(' '));
    };
    EXPECT_EQ(values("form"), QStringLiteral("[atmp4]=1"));
    // Three events have the parameter "format", with one event for each value. At equal counts the
    // rows come in text order: the empty one, then the one starting with "a", then mp4.
    EXPECT_EQ(values("format"), QStringLiteral("[]=1 [%1]=1 [mp4]=1").arg(control));
    std::vector<NameParameters> names;
    ASSERT_TRUE(store.ReadParameters(names));
    ASSERT_EQ(names.size(), 1u);
    // The four events share the name Export and so make one entry. DATE_TIME is in each of them
    // too, yet is not listed among the parameters.
    EXPECT_EQ(names[0].events, 4);
    EXPECT_EQ(names[0].parameters, (std::vector<QString>{QStringLiteral("form"), QStringLiteral("format")}));
}

// A database of the layout before the usage views is refused by the report with the way to
// migrate it, and serving it fills the views from the events it holds.
TEST_F(UsageViewsTest, ADatabaseOfTheLastLayoutIsMigratedWithItsEvents)
{
    // The store lets go of the file before another connection changes its tables underneath it.
    m_store.Close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.toUtf8().constData(), &db), SQLITE_OK);
    // Takes the filled database back to the layout of version 3: the five usage tables go, the
    // stored events stay. The version number has to be set as well, since the refusal checked
    // below names it.
    for (const char* table : {"usage_days", "usage_exceptions", "usage_names", "usage_values", "usage_params"})
        ASSERT_EQ(sqlite3_exec(db, (std::string("DROP TABLE ") + table).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 3", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    // ExistingOnly refuses the older layout and leaves it as it is; otherwise the open after this
    // one would have nothing to migrate.
    EventStore reader;
    EXPECT_FALSE(reader.Open(m_path, StatisticsStore::OpenMode::ExistingOnly));
    EXPECT_TRUE(reader.LastError().contains(
        QLatin1String("has the schema version 3; this collector reads 4 (serving it once migrates it)")))
        << reader.LastError().toStdString();

    EventStore migrated;
    // CreateOrOpen is the mode that migrates. The views then have to equal the same Expected text,
    // so counts rebuilt from stored events agree with counts kept while packages came in.
    ASSERT_TRUE(migrated.Open(m_path, StatisticsStore::OpenMode::CreateOrOpen)) << migrated.LastError().toStdString();
    EXPECT_EQ(UsageFixture::Views(migrated), UsageFixture::Expected);
    std::vector<TimeCount> timeline;
    ASSERT_TRUE(migrated.ReadTimeline(10, timeline));
    EXPECT_EQ(timeline.size(), 4u); // the raw rows are as they were: four days of arrival
}

// What the API adds to the stores' rows: ranking, limits, the events without a parameter,
// shares, and the same tables as CSV that no spreadsheet runs.
TEST_F(UsageViewsTest, TheApiRanksLimitsAndAnswersCsv)
{
    // Five Export events: three mp4, one jpeg, and one without the parameter, which appears as the
    // empty value, so 3 / 5 = 0.6 and 1 / 5 = 0.2. QJsonObject keeps its keys sorted, which makes
    // comparing the compact text reliable.
    const QJsonObject values = GetJson("/api/values", {{"name", "Export"}, {"param", "format"}});
    EXPECT_EQ(QJsonDocument(values).toJson(QJsonDocument::Compact).toStdString(),
              R"({"events":5,"name":"Export","param":"format","rows":[{"events":3,"share":0.6,"value":"mp4"},)"
              R"({"events":1,"share":0.2,"value":""},{"events":1,"share":0.2,"value":"jpeg"}]})");

    // The limit cuts the ranking by users after its second row, so the exception met by two users
    // has to come first.
    const QJsonArray byUsers = GetJson("/api/exceptions", {{"by", "users"}, {"limit", "2"}}).value("rows").toArray();
    ASSERT_EQ(byUsers.size(), 2);
    EXPECT_EQ(byUsers[0]["exception"].toString(), QStringLiteral("what=null pointer"));
    EXPECT_EQ(byUsers[0]["users"].toInt(), 2);
    EXPECT_EQ(byUsers[1]["productVersion"].toString(), QStringLiteral("1.0"));

    // Index 2 is the first cohort at offset 2: one of its two users was active two weeks after the
    // first week, 1 / 2 = 0.5.
    const QJsonArray retention = GetJson("/api/retention", {}).value("rows").toArray();
    ASSERT_EQ(retention.size(), 6);
    EXPECT_EQ(retention[2].toObject(), (QJsonObject{{"week", "2024-04-29"}, {"users", 2}, {"offset", 2}, {"active", 1},
                                                    {"share", 0.5}}));
    // The share is that of users without an exception: 0 where all users of the row met one, 1
    // where none did.
    const QJsonArray free = GetJson("/api/exception-free", {{"key", "alpha"}}).value("rows").toArray();
    EXPECT_EQ(free[0]["share"].toDouble(), 0.0);
    EXPECT_EQ(free[1]["share"].toDouble(), 1.0);
    // Shares are rounded to four decimals in the answer, so two thirds reads 0.6667 and can be
    // compared exactly.
    const QJsonArray adoption = GetJson("/api/adoption", {}).value("rows").toArray();
    EXPECT_EQ(adoption[3]["share"].toDouble(), 0.6667);
    // New and returning users add up to the active ones: 1 + 2 = 3.
    const QJsonObject users = GetJson("/api/users", {{"bucket", "week"}});
    EXPECT_EQ(users["points"].toArray()[1].toObject(),
              (QJsonObject{{"start", "2024-05-06"}, {"users", 3}, {"new", 1}, {"returning", 2}, {"events", 8}}));

    // A value that a spreadsheet would run, with a comma and a quote in it.
    Package hostile;
    PackageEvent event;
    event.name = QStringLiteral("Export");
    event.params = {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2024-06-01T10:00:00")},
                    PackageParam{QStringLiteral("format"), QStringLiteral("text"), QStringLiteral("=HYPERLINK(\"x\"),1")}};
    hostile.events.push_back(event);
    ASSERT_GT(m_store.StorePackage(PackageReceipt{QStringLiteral("2024-06-01T10:00:00.000Z"), QStringLiteral("alpha"),
                                                  QStringLiteral("1.0"), QString(), QString(), 10},
                                   hostile),
              0);
    // The "from" is the day of the event just stored and leaves the fixture's earlier events out,
    // so the answer has one row and its share is 1.
    const DashboardAnswer csv = Get("/api/values", {{"name", "Export"}, {"param", "format"}, {"format", "csv"},
                                                    {"from", "2024-06-01"}});
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.contentType, "text/csv; charset=utf-8");
    // The value starts with "=", so it gets an apostrophe in front and is read as text. It also
    // holds a comma and quotes, so the field is quoted and its inner quotes doubled. Lines end in
    // CR LF.
    EXPECT_EQ(csv.body, "value,events,share\r\n\"'=HYPERLINK(\"\"x\"\"),1\",1,1\r\n");
    bool named = false;
    // The header may stand anywhere in the list; the download is named after the view that was
    // asked for.
    for (const auto& [header, value] : csv.headers)
        named = named || (header == "Content-Disposition" && value == "attachment; filename=\"values.csv\"");
    EXPECT_TRUE(named);
    EXPECT_EQ(Get("/api/parameters", {{"format", "csv"}, {"key", "beta"}}).body,
              "name,events,parameter\r\nAppStart,2,PRODUCT_NAME\r\n");
    EXPECT_EQ(Get("/api/names", {{"format", "csv"}, {"key", "beta"}}).body, "name,events\r\nAppStart,2\r\n");

    // A name whose events carry no parameter of their own is in the CSV as in the JSON.
    Package quiet;
    // Its one parameter is DATE_TIME, which the view does not list, so the name is left with an
    // empty parameter list.
    quiet.events.push_back(PackageEvent{
        QStringLiteral("Quiet"),
        {PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2024-06-02T10:00:00")}}});
    ASSERT_GT(m_store.StorePackage(PackageReceipt{QStringLiteral("2024-06-02T10:00:00.000Z"), QStringLiteral("gamma"),
                                                  QStringLiteral("1.0"), QString(), QString(), 10},
                                   quiet),
              0);
    EXPECT_EQ(GetJson("/api/parameters", {{"key", "gamma"}}),
              (QJsonObject{{"names", QJsonArray{QJsonObject{{"name", "Quiet"}, {"events", 1}, {"parameters", QJsonArray()}}}}}));
    // The CSV has a line for each parameter of a name, so a name without one needs a line with an
    // empty last field, or it would drop out of the table.
    EXPECT_EQ(Get("/api/parameters", {{"format", "csv"}, {"key", "gamma"}}).body,
              "name,events,parameter\r\nQuiet,1,\r\n");
}

// Each case is a request that Parse must refuse, with a piece of the message it must give. The
// numbers sit just outside the allowed range (0 and 53 for weeks), do not fit an int (99999999999)
// or carry a leading space, which a lenient number parser would skip.
TEST(UsageQueryTest, RefusesWhatItCannotReadWithAReason)
{
    const struct
    {
        const char* path;
        // A multimap, because a query string can give the same parameter twice, and that has to be
        // refused rather than settled by picking one.
        std::multimap<std::string, std::string> query;
        const char* reason;
    } cases[] = {
        {"/api/users", {{"bucket", "hour"}}, "bucket is \"day\", \"week\" or \"month\""},
        {"/api/users", {{"bucket", "week"}, {"bucket", "day"}}, "given more than once"},
        {"/api/timeline", {{"bucket", "week"}}, "bucket is \"hour\" or \"day\""},
        {"/api/adoption", {{"limit", "5"}}, "unknown parameter \"limit\""},
        {"/api/exceptions", {{"by", "name"}}, "by is \"events\" or \"users\""},
        {"/api/exceptions", {{"limit", "-1"}}, "limit takes a number from 1 to 500"},
        {"/api/exceptions", {{"limit", " 5"}}, "limit takes a number from 1 to 500"},
        {"/api/values", {{"name", "Export"}}, "needs the parameter \"param\""},
        {"/api/values", {{"param", "format"}}, "needs the parameter \"name\""},
        {"/api/values", {{"name", "a"}, {"name", "b"}, {"param", "p"}}, "given more than once"},
        {"/api/retention", {{"weeks", "0"}}, "weeks takes a number from 1 to 52"},
        {"/api/retention", {{"weeks", "53"}}, "weeks takes a number from 1 to 52"},
        {"/api/retention", {{"weeks", "99999999999"}}, "weeks takes a number from 1 to 52"},
        {"/api/retention", {{"format", "xml"}}, "format is \"json\" or \"csv\""},
        {"/api/summary", {{"format", "csv"}}, "unknown parameter \"format\""},
        {"/api/parameters", {{"name", "x"}}, "unknown parameter \"name\""},
        {"/api/exception-free", {{"from", "2024-05-02"}, {"to", "2024-05-01"}}, "earlier than"},
    };
    // A new ApiQuery for each case, so an error left by the case before cannot satisfy the check.
    for (const auto& c : cases) {
        ApiQuery query;
        EXPECT_FALSE(query.Parse(c.path, c.query)) << c.path << " " << c.reason;
        EXPECT_TRUE(query.Error().contains(QString::fromUtf8(c.reason))) << c.path << ": " << query.Error().toStdString();
    }
    // A value is only ever bound: a quote in a name is a name.
    ApiQuery values;
    // A parameter that is present but empty is accepted, unlike one that is left out, and 500 is
    // the highest limit that passes.
    ASSERT_TRUE(values.Parse("/api/values", {{"name", "x' OR '1'='1"}, {"param", ""}, {"limit", "500"}}));
    EXPECT_EQ(values.Name(), QStringLiteral("x' OR '1'='1"));
    EXPECT_EQ(values.Limit(), 500);
}

} // namespace
