/*
 * Runs the collector over real HTTP against a temporary SQLite file and checks what its dashboard,
 * JSON API and ingest endpoints answer. The fixture opens the store, binds the server to a free
 * port and serves it on a second thread, while the tests act as client on the main thread. Sample
 * rows go straight into the store, so most tests cover only the reading side; the hostile-text and
 * token tests also post through the ingest endpoints. Start must come before Fill or any request,
 * since it opens the store and sets the port.
 */
#include "collector/CollectorServer.h"
#include "collector/EventStore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace Norvex::Collector;

namespace {

// Mixes what could break out of HTML text, a quoted attribute or a table. The trailing &amp;
// exposes one decoding too many: it would come back as a bare & and no longer compare equal.
const char Hostile[] = "<script>window.pwned=1</script>\"'</table><img src=x onerror=alert(1)>&amp;";

// Only the received time, key and version vary between receipts; the other fields are constant, so
// differences in the answers come from these three. The key is read as UTF-8, the other two as
// Latin-1.
PackageReceipt Receipt(const char* receivedAt, const char* key, const char* version)
{
    return PackageReceipt{QString::fromLatin1(receivedAt), QString::fromUtf8(key), QString::fromLatin1(version),
                          QStringLiteral("1.0.0.0"), QStringLiteral("2024-05-01T12:00:00"), 100};
}

// Builds a package whose events keep the order of the names. Each event gets one numeric parameter
// holding its position from 0, so in {"AppStart", "Import"} the Import event carries "1", which
// lets a test tell which event came back.
Package Events(std::initializer_list<const char*> names)
{
    Package package;
    package.tracker = QStringLiteral("1.0.0.0");
    int index = 0;
    for (const char* name : names)
        package.events.push_back(PackageEvent{
            QString::fromUtf8(name), {PackageParam{QStringLiteral("index"), QStringLiteral("numeric"), QString::number(index++)}}});
    return package;
}

// GoogleTest makes a new instance for each test, so each has its own directory, database, port and
// server thread, and no rows carry over.
class DashboardTest : public ::testing::Test
{
protected:
    // Takes the configuration by value because the port is overwritten; a test sets just the
    // options it cares about. The return type must be void for the ASSERT macros to compile here.
    void Start(CollectorConfig config = CollectorConfig())
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_store.Open(m_dir.filePath(QStringLiteral("db.sqlite")), EventStore::OpenMode::CreateOrOpen));
        // Port 0 lets the system pick a free port, so parallel runs don't collide. Bind returns
        // the port chosen.
        config.port = 0;
        m_server = std::make_unique<CollectorServer>(m_store, config);
        // Binding happens on the test thread so that m_port is known before Run starts on the
        // other one and before a client is built.
        m_port = m_server->Bind();
        ASSERT_GT(m_port, 0) << m_server->LastError().toStdString();
        m_thread = std::thread([this] { m_served = m_server->Run(); });
    }

    // Stop has to come before join, as the thread ends only when Run returns. The server pointer
    // is still null if the directory or the store failed in Start, and then there is nothing to
    // stop.
    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
            m_thread.join();
            // Read only after join, which orders the other thread's write before this read; that
            // is why a plain bool is enough.
            EXPECT_TRUE(m_served);
        }
    }

    // Two products over three hours with a quiet hour between, and settings answers of two kinds.
    void Fill()
    {
        // Writes through the store, not over HTTP, so it works the same when a token is configured
        // and can set the received times exactly. A result above 0 counts as stored.
        ASSERT_GT(m_store.StorePackage(Receipt("2024-05-01T10:05:00.000Z", "alpha", "1.0.0.0"),
                                       Events({"AppStart", "Export", "Export"})),
                  0);
        ASSERT_GT(m_store.StorePackage(Receipt("2024-05-01T10:40:00.000Z", "alpha", "2.0.0.0"), Events({"AppStart"})), 0);
        ASSERT_GT(m_store.StorePackage(Receipt("2024-05-01T12:15:00.000Z", "beta", "1.0.0.0"),
                                       Events({"AppStart", "Import"})),
                  0);
        // The two records with code 0 are identical in every field and must still count as two
        // requests, giving three in total.
        for (int code : {0, 0, 7})
            ASSERT_TRUE(m_store.StoreSettingsRequest(SettingsRequestRecord{
                QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("alpha"), QStringLiteral("1.0.0.0"),
                QStringLiteral("1.0.0.0"), code}));
    }

    // Builds a fresh client for each call, so no connection or header is carried from one request
    // to the next. The read timeout makes a stuck server fail the test after ten seconds.
    httplib::Client Client() const
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(10, 0);
        return client;
    }

    // Fetches a target and checks status, content type and JSON syntax in one place, for error
    // answers as well as good ones. It uses EXPECT because ASSERT can't be used in a function that
    // returns a value. With no response, or a body that isn't a JSON object, the caller gets an
    // empty object and its own checks then fail.
    QJsonObject GetJson(const std::string& target, int status = 200, const httplib::Headers& headers = {})
    {
        auto result = Client().Get(target, headers);
        EXPECT_TRUE(result) << target;
        if (!result)
            return {};
        EXPECT_EQ(result->status, status) << target << ": " << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8") << target;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(result->body), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << target << ": " << result->body;
        return document.object();
    }

    // Members are destroyed in reverse order: the server goes before the store it was given, and
    // the store before the directory that holds its database file.
    QTemporaryDir m_dir;
    EventStore m_store;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
    bool m_served = false;
    int m_port = 0;
};

TEST_F(DashboardTest, EveryEndpointAnswersItsShape)
{
    Start();
    Fill();

    const QJsonObject summary = GetJson("/api/summary");
    EXPECT_EQ(summary.value("packages").toInt(), 3);
    EXPECT_EQ(summary.value("events").toInt(), 6);
    EXPECT_EQ(summary.value("settingsRequests").toInt(), 3);
    EXPECT_EQ(summary.value("firstReceived").toString(), "2024-05-01T10:05:00.000Z");
    EXPECT_EQ(summary.value("lastReceived").toString(), "2024-05-01T12:15:00.000Z");

    // The quiet hour is there, with no events, so the line does not hide it.
    const QJsonObject hours = GetJson("/api/timeline");
    EXPECT_EQ(hours.value("bucket").toString(), "hour");
    EXPECT_EQ(hours.value("timeZone").toString(), "UTC");
    const QJsonArray points = hours.value("points").toArray();
    ASSERT_EQ(points.size(), 3);
    const char* starts[] = {"2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", "2024-05-01T12:00:00Z"};
    // Hour 10 holds both alpha packages, 3 + 1 = 4 events; hour 12 holds the two beta events.
    const int counts[] = {4, 0, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(points[i].toObject().value("start").toString(), starts[i]);
        EXPECT_EQ(points[i].toObject().value("events").toInt(), counts[i]);
    }
    const QJsonArray days = GetJson("/api/timeline?bucket=day").value("points").toArray();
    ASSERT_EQ(days.size(), 1);
    EXPECT_EQ(days[0].toObject().value("start").toString(), "2024-05-01T00:00:00Z");
    EXPECT_EQ(days[0].toObject().value("events").toInt(), 6);

    const QJsonArray names = GetJson("/api/names").value("names").toArray();
    ASSERT_EQ(names.size(), 3);
    // Comparing whole objects also fails on an extra member. The outer parentheses keep the macro
    // from splitting its arguments at the commas inside the braces. The names come with the
    // highest count first: 3, 2, 1.
    EXPECT_EQ(names[0].toObject(), (QJsonObject{{"name", "AppStart"}, {"events", 3}}));
    EXPECT_EQ(names[1].toObject(), (QJsonObject{{"name", "Export"}, {"events", 2}}));
    EXPECT_EQ(names[2].toObject(), (QJsonObject{{"name", "Import"}, {"events", 1}}));

    const QJsonArray products = GetJson("/api/products").value("products").toArray();
    ASSERT_EQ(products.size(), 3);
    // The two alpha versions are separate rows. Rows don't follow event counts, which run 3, 1, 2
    // here, as beta comes last.
    EXPECT_EQ(products[0].toObject(),
              (QJsonObject{{"productKey", "alpha"}, {"productVersion", "1.0.0.0"}, {"packages", 1}, {"events", 3}}));
    EXPECT_EQ(products[2].toObject(),
              (QJsonObject{{"productKey", "beta"}, {"productVersion", "1.0.0.0"}, {"packages", 1}, {"events", 2}}));

    const QJsonArray answers = GetJson("/api/settings").value("answers").toArray();
    ASSERT_EQ(answers.size(), 2);
    // Answers are grouped by code: the two zeros form one allowed row, the single 7 a refused one.
    EXPECT_EQ(answers[0].toObject(), (QJsonObject{{"errorCode", 0}, {"allowed", true}, {"requests", 2}}));
    EXPECT_EQ(answers[1].toObject(), (QJsonObject{{"errorCode", 7}, {"allowed", false}, {"requests", 1}}));

    // Newest first, each with its parameters in document order.
    const QJsonArray events = GetJson("/api/events?limit=2").value("events").toArray();
    ASSERT_EQ(events.size(), 2);
    // Newest first holds inside a package too: Import was the last event of the latest package, so
    // it precedes the AppStart sent with it.
    EXPECT_EQ(events[0].toObject().value("name").toString(), "Import");
    EXPECT_EQ(events[0].toObject().value("productKey").toString(), "beta");
    EXPECT_EQ(events[0].toObject().value("receivedAt").toString(), "2024-05-01T12:15:00.000Z");
    EXPECT_EQ(events[0].toObject().value("params").toArray(),
              (QJsonArray{QJsonObject{{"name", "index"}, {"type", "numeric"}, {"value", "1"}}}));
    EXPECT_EQ(events[1].toObject().value("name").toString(), "AppStart");
    EXPECT_EQ(GetJson("/api/events").value("events").toArray().size(), 6);

    const QJsonObject filters = GetJson("/api/filters");
    EXPECT_EQ(filters.value("products").toArray(),
              (QJsonArray{QJsonObject{{"productKey", "alpha"}, {"versions", QJsonArray{"1.0.0.0", "2.0.0.0"}}},
                          QJsonObject{{"productKey", "beta"}, {"versions", QJsonArray{"1.0.0.0"}}}}));
}

TEST_F(DashboardTest, FiltersNarrowEveryView)
{
    Start();
    Fill();
    struct Case
    {
        const char* query;
        int packages;
        int events;
        int names;
        int settingsRequests;
    };
    const Case cases[] = {
        {"", 3, 6, 3, 3},
        {"key=alpha", 2, 4, 2, 3},
        {"key=beta", 1, 2, 2, 0},
        {"key=alpha&version=2.0.0.0", 1, 1, 1, 0},
        {"version=1.0.0.0", 2, 5, 3, 3},
        {"key=gamma", 0, 0, 0, 0},
        {"key=", 0, 0, 0, 0},                              // an empty key is a key, not "all"
        {"from=2024-05-01T10:30", 2, 3, 2, 0},             // zone-less times are UTC
        {"to=2024-05-01T10:30:00Z", 1, 3, 2, 3},
        {"from=2024-05-01T12:00:00%2B02:00", 3, 6, 3, 3},  // 10:00 UTC
        {"from=2024-05-01T10:00&to=2024-05-01T11:00", 2, 4, 2, 3},
        {"from=", 3, 6, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string query = std::string("?") + c.query;
        const QJsonObject summary = GetJson("/api/summary" + query);
        EXPECT_EQ(summary.value("packages").toInt(), c.packages);
        EXPECT_EQ(summary.value("events").toInt(), c.events);
        EXPECT_EQ(summary.value("settingsRequests").toInt(), c.settingsRequests);
        EXPECT_EQ(GetJson("/api/names" + query).value("names").toArray().size(), c.names);
        EXPECT_EQ(GetJson("/api/events" + query).value("events").toArray().size(), c.events);

        // The timeline and the product table have no total of their own here, so their rows are
        // summed and must agree with the summary under the same filter.
        int timelineEvents = 0;
        for (const QJsonValue& point : GetJson("/api/timeline" + query).value("points").toArray())
            timelineEvents += point.toObject().value("events").toInt();
        EXPECT_EQ(timelineEvents, c.events);
        int productEvents = 0;
        for (const QJsonValue& product : GetJson("/api/products" + query).value("products").toArray())
            productEvents += product.toObject().value("events").toInt();
        EXPECT_EQ(productEvents, c.events);
    }
    // What the filters offer stays whole whatever is chosen.
    EXPECT_EQ(GetJson("/api/filters").value("products").toArray().size(), 2);
}

TEST_F(DashboardTest, RefusesQueriesItCannotReadWithAReason)
{
    Start();
    // Each target breaks one rule: an unknown or repeated parameter, an unreadable time, a
    // reversed range, a year outside four digits after conversion to UTC, a bucket or limit out of
    // range, or a parameter that the endpoint doesn't take. For example, 23:30 at -01:00 on the
    // last day of 9999 is 00:30 UTC in year 10000.
    const char* targets[] = {
        "/api/summary?colour=red",
        "/api/summary?key=a&key=b",
        "/api/summary?from=yesterday",
        "/api/summary?from=2024-05-01T12:00&to=2024-05-01T11:00",
        "/api/summary?from=9999-12-31T23:30:00-01:00", // in UTC past the stored times' four-digit years
        "/api/summary?to=0001-01-01T00:30:00%2B01:00",
        "/api/timeline?bucket=week",
        "/api/names?bucket=hour",
        "/api/events?limit=0",
        "/api/events?limit=501",
        "/api/events?limit=ten",
        "/api/filters?key=alpha",
    };
    for (const char* target : targets) {
        // GetJson also checks that the refusal is JSON, so the page can show the reason.
        const QJsonObject answer = GetJson(target, 400);
        EXPECT_FALSE(answer.value("error").toString().isEmpty()) << target;
    }
    EXPECT_FALSE(GetJson("/api/nothing", 404).value("error").toString().isEmpty());
}

// Names, parameters and keys come from any host: the API carries them intact, and never as
// characters that could end or start markup.
TEST_F(DashboardTest, HostileTextTravelsIntactAndInert)
{
    Start();
    const QString hostile = QString::fromUtf8(Hostile);
    // toHtmlEscaped leaves the single quote alone, so it is replaced separately. This must come
    // second: done first, the & of &apos; would itself be escaped and the stored text would
    // differ.
    const QString escaped = hostile.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n<event name=\""
                             + escaped.toStdString() + "\">\n    <param name=\"" + escaped.toStdString()
                             + "\" type=\"text\" value=\"" + escaped.toStdString() + "\"/>\n</event></package>";
    // The same text travels as the key in the URL, where it needs percent encoding instead of XML
    // escaping.
    const std::string target = "/index.php?key=" + httplib::detail::encode_query_param(Hostile)
                               + "&version=1.0.0.0&tracker=1.0.0.0&cur_time_local=2024-05-01T12:00:00";
    auto stored = Client().Post(target, body, "text/xml;charset=utf-8");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;

    for (const char* path : {"/api/events", "/api/names", "/api/products", "/api/filters"}) {
        auto raw = Client().Get(path);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->body.find_first_of("<>&"), std::string::npos) << path << ": " << raw->body;
        EXPECT_EQ(raw->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    const QJsonObject event = GetJson("/api/events").value("events").toArray().at(0).toObject();
    EXPECT_EQ(event.value("name").toString(), hostile);
    EXPECT_EQ(event.value("productKey").toString(), hostile);
    EXPECT_EQ(event.value("params").toArray().at(0).toObject(),
              (QJsonObject{{"name", hostile}, {"type", "text"}, {"value", hostile}}));
    EXPECT_EQ(GetJson("/api/names").value("names").toArray().at(0).toObject().value("name").toString(), hostile);

    // The key also filters as the text it is.
    const std::string filtered = "/api/summary?key=" + httplib::detail::encode_query_param(Hostile);
    EXPECT_EQ(GetJson(filtered).value("events").toInt(), 1);
}

TEST_F(DashboardTest, PageAndApiAreReadOnly)
{
    Start();
    Fill();
    for (const char* path : {"/", "/api/events", "/api/summary", "/dashboard.js"}) {
        for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
            // A hand-built request lets one loop send every method, 16 combinations with the four
            // paths.
            httplib::Request request;
            request.method = method;
            request.path = path;
            request.body = "{}";
            request.set_header("Content-Type", "application/json");
            auto result = Client().send(request);
            ASSERT_TRUE(result) << method << " " << path;
            EXPECT_EQ(result->status, 405) << method << " " << path;
            EXPECT_EQ(result->get_header_value("Allow"), "GET, HEAD");
        }
    }
    // Reads the store directly: the counts from Fill must be unchanged after all the refused
    // writes.
    StoreTotals totals;
    ASSERT_TRUE(m_store.ReadTotals(totals));
    EXPECT_EQ(totals.packages, 3);
    EXPECT_EQ(totals.settingsRequests, 3);
}

TEST_F(DashboardTest, ATokenGuardsTheApiButNotTheIngestEndpoints)
{
    CollectorConfig config;
    config.dashboard.token = "s3cret-token";
    Start(config);
    Fill();

    struct Case
    {
        const char* authorization;
        int status;
    };
    // A null entry sends no header at all. The near misses, one character short and one too long,
    // show that the whole token must match; the right token without its scheme is refused as well.
    const Case cases[] = {
        {nullptr, 401},
        {"Bearer wrong", 401},
        {"Bearer s3cret-toke", 401},
        {"Bearer s3cret-token2", 401},
        {"Basic czNjcmV0LXRva2Vu", 401},
        {"s3cret-token", 401},
        {"Bearer s3cret-token", 200},
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (c.authorization)
            headers.emplace("Authorization", c.authorization);
        for (const char* path : {"/api/summary", "/api/events", "/api/filters"}) {
            const QJsonObject answer = GetJson(path, c.status, headers);
            if (c.status == 401) {
                // A refusal carries the error and nothing else, so no data slips out beside it.
                EXPECT_EQ(answer.keys(), QStringList{"error"}) << path << " " << (c.authorization ? c.authorization : "");
            }
        }
    }
    auto refused = Client().Get("/api/summary");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Bearer realm=\"norvex-collector\"");

    // The page holds no data and must load to ask for the token.
    auto page = Client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // Senders know nothing of the token.
    auto settings = Client().Post("/get_settings.php?key=alpha&version=1.0.0.0&tracker=1.0.0.0", "", "text/xml");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 200);
    // The local time given here is not a time at all, and the package is still accepted.
    auto package = Client().Post("/index.php?key=alpha&version=1.0.0.0&tracker=1.0.0.0&cur_time_local=x",
                                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n"
                                 "<event name=\"A\"/></package>",
                                 "text/xml;charset=utf-8");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->status, 200);
}

TEST_F(DashboardTest, ServesThePageWithAStrictPolicyAndChartJsFromItsInstalledFile)
{
    // The configured path lies in an existing directory, but the file is not created until later
    // in the test, so the server starts with the script missing.
    QTemporaryDir chartDir;
    ASSERT_TRUE(chartDir.isValid());
    const QString installed = chartDir.filePath(QStringLiteral("chart.min.js"));
    CollectorConfig config;
    config.dashboard.chartJsPath = installed;
    Start(config);

    struct Asset
    {
        const char* path;
        const char* type;
        const char* contains;
    };
    const Asset assets[] = {
        {"/", "text/html; charset=utf-8", "<script src=\"/dashboard.js\"></script>"},
        {"/index.html", "text/html; charset=utf-8", "<canvas id=\"timeline-chart\""},
        {"/dashboard.js", "text/javascript; charset=utf-8", "textContent"},
        {"/dashboard.css", "text/css; charset=utf-8", "table"},
    };
    for (const Asset& asset : assets) {
        auto result = Client().Get(asset.path);
        ASSERT_TRUE(result) << asset.path;
        EXPECT_EQ(result->status, 200) << asset.path;
        EXPECT_EQ(result->get_header_value("Content-Type"), asset.type) << asset.path;
        EXPECT_NE(result->body.find(asset.contains), std::string::npos) << asset.path;
        // The policy allows scripts from the server itself and no inline ones, so the page has to
        // load its code by URL, as the first asset's script tag does.
        const std::string policy = result->get_header_value("Content-Security-Policy");
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    }

    // Missing: the page is told why, and the script request says where it looked.
    auto missing = Client().Get("/vendor/chart.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find(installed.toStdString()), std::string::npos) << missing->body;
    EXPECT_NE(missing->body.find("libjs-chart.js"), std::string::npos) << missing->body;
    // The filters answer also carries the script's state, with the path, so the page can learn of
    // the problem from an API call.
    EXPECT_EQ(GetJson("/api/filters").value("chartJs").toObject(),
              (QJsonObject{{"available", false}, {"path", installed}}));

    // Installed later: served at once, without a restart.
    QFile file(installed);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("window.Chart = function () {};\n");
    // Closing flushes the buffered bytes; without it the server could read an empty or partial
    // file.
    file.close();
    auto served = Client().Get("/vendor/chart.js");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "window.Chart = function () {};\n");
    // The availability flag must follow the file too, so neither answer may be fixed at startup.
    EXPECT_TRUE(GetJson("/api/filters").value("chartJs").toObject().value("available").toBool());
}

} // namespace
