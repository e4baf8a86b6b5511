/*
 * Drives the collector's dashboard in a real Chromium and checks that the page shows what the
 * store holds. Events get into a collector process through host programs, through posts to its
 * ingest endpoint, or from a store filled beforehand; the test opens the same store itself and
 * compares its readings with tables and chart data read from the page by script. The page loads
 * its figures on its own time, so after a navigation or a changed filter a test first waits for a
 * visible sign of the new state and then compares. Hostile names and values run through the tests
 * and must show up as plain text. Console errors the page met are collected and checked at the end
 * of the chart tests.
 */
#include "support/CollectorProcess.h"
#include "ClickHouseServer.h"
#include "DevToolsClient.h"

#include "collector/ClickHouseStore.h"
#include "collector/EventStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

using namespace Norvex::Collector;

// Failures show texts and rows as they read, not as bytes.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// This overload and the one above stand in the global namespace because GoogleTest finds PrintTo
// through the namespace of the argument's type, and Qt's types live there. In the unnamed
// namespace below they would not be found.
void PrintTo(const QJsonArray& array, std::ostream* out)
{
    *out << QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

// The time limits are upper bounds: the waits that use them end as soon as what they wait for is
// there.
constexpr int ProcessTimeoutMs = 90000;
constexpr int DeliveryDeadlineMs = 60000;
constexpr int PageDeadlineMs = 60000;
// How long a table may take to show what it should, once the page is up.
constexpr int RowsDeadlineMs = 15000;
// The page's tables; markup slipped in from a value would add one.
constexpr int TableCount = 11;
// The size of the page while the tests run. SaveScreenshot keeps the width and enlarges the height
// to fit the content.
constexpr int PageWidth = 1280;
constexpr int PageHeight = 900;

// Markup that would show itself in several ways if it were taken as HTML: a script, quotes that
// end an attribute, a closing table tag and an image whose error handler runs. The script sets
// window.pwned to 1 and the handler sets it to 2, so a test can ask the page whether one of them
// ran.
const char Hostile[] = "<script>window.pwned=1</script>\"'</table><img src=x onerror=\"window.pwned=2\">";


// Makes a JavaScript string literal, quotes included, by writing a JSON array with one text and
// cutting off its brackets: ["a\"b"] becomes "a\"b". The JSON writer does the escaping, so hostile
// text can be placed in a script.
QString Js(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// The rows of a table body as lists of cell texts.
QString RowsOf(const char* table)
{
    // This is an expression and not a statement, so callers can append to it, as in %1.length or
    // %1[0][0]. A message such as "No events match the filters." is a row like the others here.
    return QStringLiteral("Array.from(document.querySelectorAll('#%1 tbody tr')).map((r) =>"
                          " Array.from(r.cells).map((c) => c.textContent))")
        .arg(QString::fromLatin1(table));
}

// Cells are texts, because textContent gives texts; figures go through QString::number first, as
// the JSON number 3 does not equal the text "3".
QJsonArray Row(std::initializer_list<QString> cells)
{
    QJsonArray row;
    for (const QString& cell : cells)
        row.append(cell);
    return row;
}

QString Shown(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("(empty)") : text;
}

// One event of the usage fixture: when it happened (its DATE_TIME), whose it is (a user's
// HUID is the digest of this name; none for an empty one), its name and its own parameters.
struct FixtureEvent
{
    QString time;
    QString user;
    QString name;
    // Written after DATE_TIME and HUID in this order, which is also the order in which the events
    // table lists them.
    std::vector<std::pair<QString, QString>> params;
};

// Becomes one post to the collector. Key and version travel in the address and not in the body, so
// the events of one package share them, and a product in two versions needs two packages.
struct FixturePackage
{
    QString key;
    QString version;
    std::vector<FixtureEvent> events;
};

// Starts with "=" and holds commas and quotes, so its CSV field needs both the leading apostrophe
// and the quoting.
const char Formula[] = "=HYPERLINK(\"http://example.invalid\",\"open\")";
// With 47 characters it is longer than the 28 that a chart's label may have.
const char LongName[] = "OpenRecentProjectFromTheWelcomeScreenAfterCrash";

// The exceptions view shows a parameter of the event as name=value, so the expected text puts
// "what=" in front of the value.
QString HostileException()
{
    return QStringLiteral("what=") + QString::fromUtf8(Hostile);
}

// Five users of "studio" over three weeks of 2024 and two versions (bob updates on 30 April),
// one event without a user, exceptions in both versions; and one user of "atlas", active on
// 45 days in a row.
std::vector<FixturePackage> UsageFixture()
{
    const QString hostile = QString::fromUtf8(Hostile);
    const QString what = QStringLiteral("what");
    // The expected figures further down rest on this list. Studio has 15 events: 8 in the week of
    // 29 April, 4 in the next and 3 in the third. Six of them are ExportDone, three with the
    // format mp4. A changed event means working the tables in ExpectUsageViews out again.
    std::vector<FixturePackage> packages{
        {QStringLiteral("studio"), QStringLiteral("1.0.0.0"),
         {{QStringLiteral("2024-04-29T09:00:00"), QStringLiteral("alice"), QStringLiteral("AppStart"), {}},
          {QStringLiteral("2024-04-29T09:05:00"), QStringLiteral("alice"), QStringLiteral("ExportDone"),
           {{QStringLiteral("format"), QStringLiteral("mp4")}}},
          {QStringLiteral("2024-04-29T10:00:00"), QStringLiteral("bob"), QStringLiteral("AppStart"), {}},
          {QStringLiteral("2024-04-29T10:02:00"), QStringLiteral("bob"), QStringLiteral("ExportDone"),
           {{QStringLiteral("format"), QStringLiteral("jpeg")}}},
          {QStringLiteral("2024-04-29T11:00:00"), QStringLiteral("carol"), QStringLiteral("AppException"),
           {{what, QStringLiteral("disk full")}}},
          {QStringLiteral("2024-04-30T08:00:00"), QStringLiteral("alice"), QStringLiteral("ExportDone"),
           {{QStringLiteral("format"), QStringLiteral("mp4")}}},
          {QStringLiteral("2024-04-30T09:00:00"), QString(), QStringLiteral("AppStart"), {}}}},
        {QStringLiteral("studio"), QStringLiteral("1.1.0.0"),
         {{QStringLiteral("2024-04-30T12:00:00"), QStringLiteral("bob"), QStringLiteral("ExportDone"),
           {{QStringLiteral("format"), QStringLiteral("mp4")}}},
          {QStringLiteral("2024-05-06T09:00:00"), QStringLiteral("alice"), QStringLiteral("ExportDone"),
           {{QStringLiteral("format"), hostile}}},
          {QStringLiteral("2024-05-06T10:00:00"), QStringLiteral("dave"), QStringLiteral("AppStart"), {}},
          {QStringLiteral("2024-05-07T10:00:00"), QStringLiteral("bob"), QStringLiteral("AppException"), {{what, hostile}}},
          {QStringLiteral("2024-05-07T10:01:00"), QStringLiteral("bob"), QStringLiteral("AppException"), {{what, hostile}}},
          {QStringLiteral("2024-05-14T10:00:00"), QStringLiteral("alice"), QStringLiteral("AppStart"), {}},
          {QStringLiteral("2024-05-15T10:00:00"), QStringLiteral("erin"), QStringLiteral("ExportDone"),
           {{QStringLiteral("format"), QString::fromUtf8(Formula)}, {hostile, QStringLiteral("1")}}},
          {QStringLiteral("2024-05-15T10:05:00"), QStringLiteral("erin"), QString::fromUtf8(LongName), {}}}},
        {QStringLiteral("atlas"), QStringLiteral("3.0.0.0"), {}},
    };
    // Forty-five days from 1 March end on 14 April, before studio's first event on 29 April, so
    // the two products share no day.
    const QDateTime first(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
    // Fills the last package of the list, so atlas must stay at the end of it.
    for (int day = 0; day < 45; ++day)
        packages.back().events.push_back(
            {first.addDays(day).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")), QStringLiteral("frank"),
             QStringLiteral("AppStart"), {}});
    return packages;
}

// A package body as the sender program posts it: each event a document of its own with the
// parameters the tracker stamps that the usage views read.
std::string PackageBody(const std::vector<FixtureEvent>& events)
{
    // toHtmlEscaped covers the angle brackets, the ampersand and the double quote, which is enough
    // within attributes in double quotes. Both texts go in through one arg call, so a "%2" inside
    // a name would not be replaced by the value.
    const auto param = [](const QString& name, const QString& value) {
        return QStringLiteral("\n    <param name=\"%1\" type=\"text\" value=\"%2\"/>")
            .arg(name.toHtmlEscaped(), value.toHtmlEscaped());
    };
    QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">");
    for (const FixtureEvent& event : events) {
        body += QStringLiteral("\n<event name=\"%1\">").arg(event.name.toHtmlEscaped());
        body += param(QStringLiteral("DATE_TIME"), event.time);
        // An event without a user still carries the HUID parameter, with an empty value. For the
        // others it is the SHA-1 digest of the name in hex, so the same name gives the same user
        // in each package.
        body += param(QStringLiteral("HUID"),
                      event.user.isEmpty() ? QString()
                                           : QString::fromLatin1(QCryptographicHash::hash(event.user.toUtf8(),
                                                                                          QCryptographicHash::Sha1)
                                                                     .toHex()));
        for (const auto& [name, value] : event.params)
            body += param(name, value);
        body += QStringLiteral("\n</event>");
    }
    body += QStringLiteral("</package>");
    return body.toStdString();
}

// Gives a test a temporary home folder, an environment for host programs that stays inside it, and
// the helpers that start the browser, work its controls and compare what it shows. Tests are
// skipped, not failed, on a machine without Chromium.
class DashboardBrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The path is fixed when the build is configured and may be empty, or may have gone out of
        // date since; the two cases get different messages because they call for different
        // remedies.
        if (QString::fromLatin1(NORVEX_CHROMIUM).isEmpty())
            GTEST_SKIP() << "no Chromium was found when this build was configured: install the chromium package "
                            "(scripts/setup does) or set the CMake variable NORVEX_CHROMIUM";
        if (!QFileInfo(QString::fromLatin1(NORVEX_CHROMIUM)).isExecutable())
            GTEST_SKIP() << "the Chromium found when this build was configured, " NORVEX_CHROMIUM
                            ", is not an executable file any more: install the chromium package or configure again";
        ASSERT_TRUE(m_home.isValid());
        // Hosts keep the rest of the caller's environment but get the temporary folder as their
        // home. The XDG variables would take precedence over HOME and lead them to the real user's
        // folders, so they are removed.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            m_environment.remove(QString::fromLatin1(name));
    }

    // The collector writes this file and the test opens it a second time, so the page can be
    // compared with what was really stored.
    QString DbPath() const { return m_home.filePath(QStringLiteral("collector.sqlite")); }

    // One host run: tracks `count` events and deinitialises, waiting for its sender.
    QString RunHost(const QString& server, const QString& key, const QString& version, const QString& event, int count,
                    const QString& label)
    {
        // Returns the cache folder that the host prints, which AwaitDelivery needs to see whether
        // documents are left. The result is empty when the host did not finish or printed no such
        // line.
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(QStringLiteral(NORVEX_DASHBOARD_HOST),
                      {QStringLiteral("--server"), server, QStringLiteral("--key"), key, QStringLiteral("--version"),
                       version, QStringLiteral("--event"), event, QStringLiteral("--count"), QString::number(count),
                       QStringLiteral("--label"), label});
        // After the kill the process is waited for again, so it has ended before the QProcess
        // object is destroyed.
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "the host did not finish";
            return {};
        }
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        EXPECT_EQ(process.exitCode(), 0) << output.toStdString() << process.readAllStandardError().toStdString();
        // The host's own count has to agree before delivery is looked at; otherwise a host that
        // tracked too little would show up later as a delivery that timed out.
        EXPECT_TRUE(output.contains(QStringLiteral("tracked=%1").arg(count))) << output.toStdString();
        for (const QString& line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("cache-folder=")))
                return line.mid(13);
        }
        return {};
    }

    // Senders may still be at work when a host has ended: delivery is over once the store
    // holds every event and no document is left.
    static bool AwaitDelivery(EventStore& store, const QStringList& folders, qint64 expected)
    {
        // Delivery is over when the store has at least the expected events and the folders hold no
        // file. The result is true only if the number is then exact, so an event stored twice
        // fails here instead of running into the deadline.
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + DeliveryDeadlineMs;
        for (;;) {
            StoreTotals totals;
            bool done = store.ReadTotals(totals) && totals.events >= expected;
            // QDir leaves hidden files out unless asked for them, and a hidden file counts as a
            // document not yet delivered.
            for (const QString& folder : folders)
                done = done && QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty();
            if (done)
                return totals.events == expected;
            if (QDateTime::currentMSecsSinceEpoch() > deadline)
                return false;
            // Serves the test's Qt event loop during the wait; sleeping alone would hold back
            // whatever depends on it.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
    }

    // Starts Chromium with a profile and a log named after the run, both inside the temporary
    // home, and opens one page. When a step fails, the message carries the client's error and the
    // end of the browser's log.
    bool OpenBrowser(DevToolsClient& browser, const QString& name)
    {
        const QString profile = m_home.filePath(name + QStringLiteral("-profile"));
        QDir().mkpath(profile);
        m_browserLog = m_home.filePath(name + QStringLiteral("-browser.log"));
        if (!browser.Start(QString::fromLatin1(NORVEX_CHROMIUM), profile, m_browserLog)) {
            ADD_FAILURE() << browser.Error().toStdString() << "\n" << BrowserLog();
            return false;
        }
        // Goes to the test's output on success too, so a run tells whether Chromium had its
        // sandbox or what was noted instead.
        std::cout << "browser: "
                  << (browser.SandboxNote().isEmpty() ? QStringLiteral("Chromium runs in its sandbox")
                                                      : browser.SandboxNote())
                         .toStdString()
                  << std::endl;
        if (!browser.OpenPage(PageWidth, PageHeight)) {
            ADD_FAILURE() << browser.Error().toStdString() << "\n" << BrowserLog();
            return false;
        }
        return true;
    }

    // The last 4000 bytes are enough for a failure message; the result is empty when the log
    // cannot be opened.
    std::string BrowserLog() const
    {
        QFile file(m_browserLog);
        return file.open(QIODevice::ReadOnly) ? file.readAll().right(4000).toStdString() : std::string();
    }

    // A failed evaluation is recorded and gives a null value, which reads as false, 0 or an empty
    // text or array, so the caller goes on without a special case.
    static QJsonValue Eval(DevToolsClient& browser, const QString& expression)
    {
        QJsonValue value;
        EXPECT_TRUE(browser.Evaluate(expression, value)) << browser.Error().toStdString();
        return value;
    }

    // Asks for the page and does not wait until its data is there; callers follow up with
    // ExpectWait on the state that the page keeps in document.body.dataset.state.
    static void Navigate(DevToolsClient& browser, const QString& url)
    {
        QJsonObject ignored;
        ASSERT_TRUE(browser.Call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}}, ignored))
            << browser.Error().toStdString();
    }

    // Picks the option that stands for `value` and lets the page react as to a user's choice.
    static void Choose(DevToolsClient& browser, const char* select, const QString& value)
    {
        // Options are found by their data-value and not by their value attribute, and the select
        // then gets whatever value that option has. Setting a select by script fires no event, so
        // the change event is sent by hand; without it the page would keep its old filter.
        const QString script = QStringLiteral(
                                   "(() => { const s = document.getElementById('%1');"
                                   " const o = Array.from(s.options).find((o) => o.dataset.value === %2);"
                                   " if (!o) return false; s.value = o.value;"
                                   " s.dispatchEvent(new Event('change')); return true; })()")
                                   .arg(QString::fromLatin1(select), Js(value));
        EXPECT_TRUE(Eval(browser, script).toBool()) << select << " has no option " << value.toStdString();
    }

    static void Type(DevToolsClient& browser, const char* input, const QString& value)
    {
        // Also used to empty a field, with an empty text. The change event is sent by hand for the
        // same reason as in Choose.
        Eval(browser, QStringLiteral("(() => { const i = document.getElementById('%1'); i.value = %2;"
                                     " i.dispatchEvent(new Event('change')); return true; })()")
                          .arg(QString::fromLatin1(input), Js(value)));
    }

    static void ExpectWait(DevToolsClient& browser, const QString& condition)
    {
        // A condition that does not come true is recorded, and the test goes on, so the
        // comparisons after it still show what the page held.
        EXPECT_TRUE(browser.WaitFor(condition, PageDeadlineMs)) << browser.Error().toStdString();
    }

    // What the page shows must be what the store holds for the same filter.
    static void ExpectPageShows(DevToolsClient& browser, StatisticsStore& store, const EventFilter& filter)
    {
        // Apart from the store's figures this compares at once and waits for nothing. Callers
        // first wait for a sign that the page has taken over the filter, or the rows of the
        // previous one could still be there.
        std::vector<ProductCount> products;
        ASSERT_TRUE(store.ReadCountsByProduct(products, filter));
        QJsonArray productRows;
        for (const ProductCount& p : products)
            productRows.append(Row({Shown(p.productKey), Shown(p.productVersion), QString::number(p.packages),
                                    QString::number(p.events)}));
        // A table without data holds one row with a message, so an empty reading stands for that
        // row and not for no rows.
        if (productRows.isEmpty())
            productRows.append(Row({QStringLiteral("No packages match the filters.")}));
        EXPECT_EQ(Eval(browser, RowsOf("products-table")).toArray(), productRows);

        std::vector<NameCount> names;
        ASSERT_TRUE(store.ReadCountsByName(names, filter));
        QJsonArray nameRows;
        QJsonArray nameLabels;
        QJsonArray nameValues;
        qint64 total = 0;
        // Table, chart labels and chart values are built in one pass, so they must agree in order
        // as well as in content.
        for (const NameCount& n : names) {
            nameRows.append(Row({Shown(n.name), QString::number(n.count)}));
            nameLabels.append(Shown(n.name));
            nameValues.append(n.count);
            total += n.count;
        }
        if (nameRows.isEmpty())
            nameRows.append(Row({QStringLiteral("No events match the filters.")}));
        EXPECT_EQ(Eval(browser, RowsOf("names-table")).toArray(), nameRows);

        // The charts were drawn from the same figures.
        EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('names-chart').data.labels")).toArray(), nameLabels);
        EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('names-chart').data.datasets[0].data")).toArray(),
                  nameValues);
        // An event has one name and one time of arrival, so the bars of the timeline must add up
        // to the same total as the names, however wide a bar is.
        EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('timeline-chart').data.datasets[0].data"
                                               ".reduce((a, b) => a + b, 0)"))
                      .toInt(),
                  total);

        // Up to 20 events are compared. The page lists them in the reverse of the order in which
        // ReadEvents gives them, hence the reverse iterators.
        std::vector<StoredEvent> events;
        ASSERT_TRUE(store.ReadEvents(20, events, filter));
        QJsonArray eventRows;
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            // The page puts the parameters in a list within one cell, and textContent joins list
            // items with nothing in between, so two of them read as "a = 1b = 2".
            QString params;
            for (const PackageParam& p : it->params)
                params += p.name + QStringLiteral(" = ") + p.value;
            eventRows.append(Row({it->receivedAt, Shown(it->productKey), Shown(it->productVersion), Shown(it->name),
                                  params}));
        }
        if (eventRows.isEmpty())
            eventRows.append(Row({QStringLiteral("No events match the filters.")}));
        EXPECT_EQ(Eval(browser, RowsOf("events-table")).toArray(), eventRows);

        std::vector<CodeCount> answers;
        ASSERT_TRUE(store.ReadSettingsCounts(answers, filter));
        QJsonArray answerRows;
        // Code 0 is shown as allowed, and other codes as refused.
        for (const CodeCount& a : answers)
            answerRows.append(Row({QString::number(a.errorCode), a.errorCode == 0 ? QStringLiteral("allowed")
                                                                                   : QStringLiteral("refused"),
                                   QString::number(a.count)}));
        if (answerRows.isEmpty())
            answerRows.append(Row({QStringLiteral("No settings requests match the filters.")}));
        EXPECT_EQ(Eval(browser, RowsOf("settings-table")).toArray(), answerRows);
    }

    // The usage views against the store's own reading for the same filter, users per week.
    static void ExpectUsageShows(DevToolsClient& browser, StatisticsStore& store, const EventFilter& filter)
    {
        // Reads each view from the store and words it as the page does. It goes through
        // ExpectRows, so it waits for each table. The page has to be set to users per week
        // beforehand, as the periods are read by week here.
        const auto number = [](qint64 n) { return QString::number(n); };
        // One decimal place, as on the page: 2 of 3 gives "66.7%".
        const auto share = [](qint64 part, qint64 whole) {
            return QString::number(100.0 * static_cast<double>(part) / static_cast<double>(whole), 'f', 1)
                   + QStringLiteral("%");
        };
        std::vector<UserPeriod> periods;
        ASSERT_TRUE(store.ReadUsers(UsageBucket::Week, periods, filter)) << store.LastError().toStdString();
        QJsonArray users;
        // The store gives active and new users; the returning ones are the difference.
        for (const UserPeriod& p : periods)
            users.append(Row({QStringLiteral("week of ") + p.start, number(p.users), number(p.newUsers),
                              number(p.users - p.newUsers), number(p.events)}));
        ExpectRows(browser, "users-table", users);

        std::vector<VersionDay> days;
        ASSERT_TRUE(store.ReadAdoption(days, filter)) << store.LastError().toStdString();
        QJsonArray adoption;
        // dayUsers is the whole against which a version's users are measured. On 30 April each of
        // studio's two versions has 1 of 2, so both rows read 50.0%.
        for (const VersionDay& d : days)
            adoption.append(Row({d.day, Shown(d.productKey), Shown(d.productVersion), number(d.users),
                                 number(d.dayUsers), share(d.users, d.dayUsers)}));
        ExpectRows(browser, "adoption-table", adoption, true);

        std::vector<ExceptionFreeDay> free;
        ASSERT_TRUE(store.ReadExceptionFree(free, filter)) << store.LastError().toStdString();
        QJsonArray stability;
        // The store counts the users who met an exception, while the page shows the share of those
        // who did not, hence the subtraction.
        for (const ExceptionFreeDay& d : free)
            stability.append(Row({d.day, Shown(d.productKey), Shown(d.productVersion), number(d.users),
                                  number(d.withException), share(d.users - d.withException, d.users)}));
        ExpectRows(browser, "stability-table", stability, true);

        std::vector<RetentionCell> cells;
        ASSERT_TRUE(store.ReadRetention(12, cells, filter)) << store.LastError().toStdString();
        // The store gives one cell for each cohort and offset, the page one row for each cohort.
        // The map orders the weeks by text, which for ISO dates is the order in time.
        std::map<QString, std::map<int, qint64>> cohorts;
        int offsets = 0;
        for (const RetentionCell& c : cells) {
            cohorts[c.week][c.offset] = c.active;
            // The number of columns follows the largest offset found in any cohort, so that rows
            // of younger cohorts are filled up to the same width.
            offsets = std::max(offsets, c.offset + 1);
        }
        QJsonArray retention;
        for (const auto& [week, active] : cohorts) {
            // A cohort's size is its active count at offset 0, the week in which its users first
            // appear.
            const qint64 size = active.count(0) ? active.at(0) : 0;
            QJsonArray row{week, number(size)};
            // An offset that has no cell becomes an empty text instead of being left out, so the
            // later columns keep their places. Filled ones read like "66.7% (2)".
            for (int k = 0; k < offsets; ++k)
                row.append(active.count(k) ? share(active.at(k), size) + QStringLiteral(" (%1)").arg(active.at(k))
                                           : QString());
            retention.append(row);
        }
        ExpectRows(browser, "retention-table", retention);
    }

    // Errors the page met: exceptions, console errors, refused loads and policy violations.
    static std::vector<std::string> PageErrors(const DevToolsClient& browser)
    {
        // Filters the events the client has gathered. Uncaught exceptions and console.error calls
        // come from the Runtime domain; refused loads and policy violations are reported by the
        // browser itself as Log entries of level error.
        std::vector<std::string> errors;
        for (const QJsonObject& event : browser.Events()) {
            const QString method = event.value(QStringLiteral("method")).toString();
            const QJsonObject params = event.value(QStringLiteral("params")).toObject();
            const bool error =
                method == QLatin1String("Runtime.exceptionThrown")
                || (method == QLatin1String("Runtime.consoleAPICalled")
                    && params.value(QStringLiteral("type")).toString() == QLatin1String("error"))
                || (method == QLatin1String("Log.entryAdded")
                    && params.value(QStringLiteral("entry")).toObject().value(QStringLiteral("level")).toString()
                           == QLatin1String("error"));
            if (error)
                errors.push_back(QJsonDocument(params).toJson(QJsonDocument::Compact).toStdString());
        }
        return errors;
    }

    // Posts the fixture through the collector's ingest endpoint, as senders do.
    static void LoadFixture(const CollectorProcess& collector, const std::vector<FixturePackage>& packages)
    {
        // Packages are posted one after the other over one client, and the answer is checked
        // before the next goes out. Keys and versions stand unescaped in the address, so fixture
        // values there must be plain letters, digits and dots.
        httplib::Client client("127.0.0.1", collector.Port());
        for (const FixturePackage& package : packages) {
            const std::string path = "/index.php?key=" + package.key.toStdString() + "&version="
                                     + package.version.toStdString()
                                     + "&tracker=1.0.0.0&cur_time_local=2024-05-20T10:00:00";
            const auto answer = client.Post(path, PackageBody(package.events), "text/xml;charset=utf-8");
            // The result is empty when no answer came, and reading its status would then be
            // invalid, so this check has to be fatal.
            ASSERT_TRUE(answer) << path;
            EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
        }
    }

    // Sets a select of plain values as a user would.
    static void Pick(DevToolsClient& browser, const char* select, const QString& value)
    {
        // Assigning a value that no option has leaves a select without that value, so reading it
        // back reveals a missing option. Unlike Choose this goes by the option's own value, for
        // selects with fixed choices.
        EXPECT_TRUE(Eval(browser, QStringLiteral("(() => { const s = document.getElementById('%1'); s.value = %2;"
                                                 " if (s.value !== %2) return false;"
                                                 " s.dispatchEvent(new Event('change')); return true; })()")
                                      .arg(QString::fromLatin1(select), Js(value)))
                        .toBool())
            << select << " has no option " << value.toStdString();
    }

    // Waits until the table shows `expected`, then compares, so a failure shows both. With
    // `unordered` the rows compare as sets (sorted in the page on both sides), for tables
    // whose order among equal figures is not fixed.
    // By value: a braced list of one row then stays a list of rows.
    static void ExpectRows(DevToolsClient& browser, const char* table, QJsonArray expected, bool unordered = false)
    {
        // For an unordered table the same sort is appended to both sides and run in the page, so
        // both are ordered by the same rules. The rows are turned into JSON texts first, which
        // gives sort something definite to compare.
        const QString order = unordered ? QStringLiteral(".map((r) => JSON.stringify(r)).sort()") : QString();
        const QString wanted = QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Compact)) + order;
        const QString rows = RowsOf(table) + order;
        // Arrays in JavaScript compare by identity, so the texts of their JSON are compared. The
        // result of the wait is left unused on purpose: the comparison after it decides, and
        // prints both sides.
        browser.WaitFor(QStringLiteral("JSON.stringify(%1) === JSON.stringify(%2)").arg(rows, wanted), RowsDeadlineMs);
        EXPECT_EQ(Eval(browser, rows).toArray(), Eval(browser, wanted).toArray()) << table;
    }

    // The whole page, as a reader sees it, kept beside the build for people to look at.
    static void SaveScreenshot(DevToolsClient& browser)
    {
        QJsonObject metrics;
        ASSERT_TRUE(browser.Call(QStringLiteral("Page.getLayoutMetrics"), {}, metrics)) << browser.Error().toStdString();
        // Takes the content's full height, at most 6000 pixels, and makes the view that high
        // before the capture, as the capture covers what is in view. A page lower than PageHeight
        // keeps that height.
        const int height = std::min(6000, static_cast<int>(metrics.value(QStringLiteral("cssContentSize"))
                                                                .toObject()
                                                                .value(QStringLiteral("height"))
                                                                .toDouble()));
        QJsonObject ignored;
        ASSERT_TRUE(browser.Call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                                 {{QStringLiteral("width"), PageWidth},
                                  {QStringLiteral("height"), std::max(height, PageHeight)},
                                  {QStringLiteral("deviceScaleFactor"), 1},
                                  {QStringLiteral("mobile"), false}},
                                 ignored));
        QJsonObject shot;
        ASSERT_TRUE(browser.Call(QStringLiteral("Page.captureScreenshot"),
                                 {{QStringLiteral("format"), QStringLiteral("png")}}, shot))
            << browser.Error().toStdString();
        // The picture arrives as base64 text; the check after this looks for the eight bytes that
        // a PNG begins with.
        const QByteArray png = QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1());
        EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
        // The folder may not exist yet in a new build. The file name is fixed, so a later
        // screenshot replaces an earlier one.
        QDir().mkpath(QStringLiteral(NORVEX_ARTIFACT_DIR));
        QFile file(QDir(QStringLiteral(NORVEX_ARTIFACT_DIR)).filePath(QStringLiteral("dashboard.png")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly))
            << file.fileName().toStdString() << ": " << file.errorString().toStdString();
        EXPECT_EQ(file.write(png), png.size());
        file.close();
        std::cout << "screenshot: " << file.fileName().toStdString() << std::endl;
    }

    // Clicks a table's CSV button and returns the file the browser saved, once it is whole.
    QByteArray DownloadCsv(DevToolsClient& browser, const char* table)
    {
        // Must be the folder that was given to the browser as its download path. Names already in
        // it are remembered, so the new file is recognised by not being among them.
        const QDir folder(m_home.filePath(QStringLiteral("downloads")));
        const QStringList before = folder.entryList({QStringLiteral("*.csv")}, QDir::Files);
        EXPECT_TRUE(Eval(browser, QStringLiteral("(() => { const b = document.querySelector('button.csv[data-table=\"%1\"]');"
                                                 " if (!b) return false; b.click(); return true; })()")
                                      .arg(QString::fromLatin1(table)))
                        .toBool())
            << table << " has no CSV button";
        // Looks again about every 20 ms until the new file is complete or the deadline has passed;
        // in the latter case the result is empty and a failure is recorded.
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + RowsDeadlineMs;
        while (QDateTime::currentMSecsSinceEpoch() < deadline) {
            for (const QString& name : folder.entryList({QStringLiteral("*.csv")}, QDir::Files)) {
                if (before.contains(name))
                    continue;
                // The browser may make the file before it writes it: taken once a whole last
                // line stands in it (every CSV line ends with one).
                QFile file(folder.filePath(name));
                if (file.open(QIODevice::ReadOnly)) {
                    const QByteArray text = file.readAll();
                    if (text.endsWith('\n'))
                        return text;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
        ADD_FAILURE() << "no CSV file of " << table << " arrived in " << folder.path().toStdString();
        return {};
    }

    // The usage views over the fixture, posted to `collector`, whose store `store` reads.
    void ExpectUsageViews(CollectorProcess& collector, StatisticsStore& store, bool screenshot);

    // The database, browser profiles, logs and downloads lie in this folder and go away with it
    // when the test ends.
    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    // Set by OpenBrowser to the log of the browser started last, which is the one BrowserLog
    // reads.
    QString m_browserLog;
};

TEST_F(DashboardBrowserTest, ShowsWhatHostsDeliveredDrawsChartsFiltersAndKeepsHostileTextAsText)
{
    // The collector comes up first: the hosts need its address, and the test's own store, opened
    // with ExistingOnly, needs the database it makes.
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start({QStringLiteral("--db"), DbPath()}));
    const QString hostile = QString::fromUtf8(Hostile);
    // Three hosts run one after the other and track 6, 3 and 2 events, 11 in all. The last one
    // uses the hostile text both as its event's name and as its label.
    const QStringList folders{
        RunHost(collector.Url(), QStringLiteral("studio"), QStringLiteral("2.1.0.0"), QStringLiteral("ExportDone"), 6,
                QStringLiteral("mp4")),
        RunHost(collector.Url(), QStringLiteral("studio"), QStringLiteral("2.2.0.0"), QStringLiteral("ImportDone"), 3,
                QStringLiteral("png & \"jpeg\"")),
        RunHost(collector.Url(), QStringLiteral("viewer"), QStringLiteral("1.0.0.0"), hostile, 2, hostile),
    };
    EventStore store;
    ASSERT_TRUE(store.Open(DbPath(), EventStore::OpenMode::ExistingOnly));
    // Hosts can end before their events are stored, so the page is opened only after delivery is
    // complete; otherwise page and store could be read at different counts.
    ASSERT_TRUE(AwaitDelivery(store, folders, 11));

    DevToolsClient browser;
    ASSERT_TRUE(OpenBrowser(browser, QStringLiteral("main")));
    Navigate(browser, collector.Url() + QStringLiteral("/"));
    ExpectWait(browser, QStringLiteral("document.body.dataset.state === 'ok'"));
    ExpectPageShows(browser, store, EventFilter());

    // Drawn, not just configured: the canvases hold painted pixels.
    for (const char* canvas : {"timeline-chart", "names-chart"}) {
        // getImageData gives four bytes for each pixel, the last of them its opacity. The loop
        // starts at index 3 and steps by 4, so it counts the pixels that are not fully
        // transparent.
        const int painted =
            Eval(browser, QStringLiteral("(() => { const c = document.getElementById('%1');"
                                         " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                                         " let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n; })()")
                              .arg(QString::fromLatin1(canvas)))
                .toInt();
        // A floor that a few stray pixels would not reach.
        EXPECT_GT(painted, 1000) << canvas;
    }
    EXPECT_EQ(Eval(browser, QStringLiteral("document.getElementById('timeline-title').textContent")).toString(),
              QStringLiteral("Events per hour (UTC)"));

    // The hostile name and value are shown as the text they are, and nothing of them ran.
    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.pwned === 'undefined'")).toBool());
    // The hostile text holds an image, a closing table tag and a script; had it been parsed as
    // markup, the counts of images, tables or scripts would be off.
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('img').length")).toInt(), 0);
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('table').length")).toInt(), TableCount);
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('script').length")).toInt(), 2);
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.querySelectorAll('#names-table td'))"
                                             ".some((c) => c.textContent === %1)")
                                  .arg(Js(hostile)))
                    .toBool());
    // The events table shows a parameter as a list item reading "name = value", so the whole item
    // has to equal the label in front of the hostile text.
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.querySelectorAll('#events-table li'))"
                                             ".some((c) => c.textContent === %1)")
                                  .arg(Js(QStringLiteral("label = ") + hostile)))
                    .toBool());

    // Filters: a product, then one of its versions, then a time range with nothing in it.
    EventFilter studio;
    studio.productKey = QStringLiteral("studio");
    Choose(browser, "filter-key", QStringLiteral("studio"));
    // Without a filter there are three product rows, one of them viewer's, so two rows that are
    // both studio's can come only from the filtered reading.
    ExpectWait(browser, QStringLiteral("(() => { const r = %1; return r.length === 2"
                                       " && r.every((c) => c[0] === 'studio'); })()")
                            .arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, studio);

    // The version narrows the product filter already set, in the page as in the filter used for
    // the store.
    EventFilter studio22 = studio;
    studio22.productVersion = QStringLiteral("2.2.0.0");
    Choose(browser, "filter-version", QStringLiteral("2.2.0.0"));
    ExpectWait(browser, QStringLiteral("%1.length === 1").arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, studio22);
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('names-chart').data.labels")).toArray(),
              QJsonArray{QStringLiteral("ImportDone")});

    // The comma expression ends in true so that the script returns a plain value. The button takes
    // product and version back; left in place, they would also apply to the checks that follow.
    Eval(browser, QStringLiteral("document.getElementById('filter-clear').click(), true"));
    Type(browser, "filter-from", QStringLiteral("2099-01-01T00:00"));
    EventFilter future;
    // The field takes minutes and no time zone, while the filter takes a full UTC time; the page
    // is expected to read the entry as UTC.
    future.from = QStringLiteral("2099-01-01T00:00:00.000Z");
    ExpectWait(browser, QStringLiteral("%1[0][0] === 'No packages match the filters.'").arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, future);

    // Two changes in a row, so the wait asks for both results: the title of the daily timeline and
    // the three product rows that are back once the range is gone.
    Type(browser, "filter-from", QString());
    Pick(browser, "filter-bucket", QStringLiteral("day"));
    ExpectWait(browser, QStringLiteral("document.getElementById('timeline-title').textContent === 'Events per day (UTC)'"
                                       " && %1.length === 3")
                            .arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, EventFilter());

    // Back to hours, to show that the change works in both directions.
    Pick(browser, "filter-bucket", QStringLiteral("hour"));
    ExpectWait(browser, QStringLiteral("document.getElementById('timeline-title').textContent === 'Events per hour (UTC)'"));
    // The attribute and the computed style are both asked for, as a style rule that sets display
    // would show the form in spite of its hidden attribute.
    EXPECT_TRUE(Eval(browser, QStringLiteral("document.getElementById('token-form').hidden"
                                             " && getComputedStyle(document.getElementById('token-form')).display === 'none'"))
                    .toBool());

    // Checked at the end, so that it covers errors from each step above and not just from the
    // first load.
    EXPECT_TRUE(PageErrors(browser).empty()) << ::testing::PrintToString(PageErrors(browser));
    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.pwned === 'undefined'")).toBool());
    // The browser stops first, so the page sends no request to a collector that has gone.
    browser.Stop();
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

// The usage views over a known fixture posted through the ingest endpoint: users per week with
// new and returning ones (also past a "from" that leaves earlier weeks out), version adoption,
// exceptions, the users without one, a parameter's values and weekly retention, as the
// fixture's figures say; series as bars or lines by their length, names kept on one line,
// hostile text inert everywhere, and CSV downloads from the buttons.
void DashboardBrowserTest::ExpectUsageViews(CollectorProcess& collector, StatisticsStore& store, bool screenshot)
{
    // The posts are answered before the browser starts, so the page finds the whole fixture on its
    // first load.
    LoadFixture(collector, UsageFixture());
    DevToolsClient browser;
    ASSERT_TRUE(OpenBrowser(browser, QStringLiteral("usage")));
    const QString downloads = m_home.filePath(QStringLiteral("downloads"));
    QDir().mkpath(downloads);
    QJsonObject ignored;
    // Has to be set before a CSV button is clicked; the folder is the one that DownloadCsv
    // watches.
    ASSERT_TRUE(browser.Call(QStringLiteral("Browser.setDownloadBehavior"),
                             {{QStringLiteral("behavior"), QStringLiteral("allow")},
                              {QStringLiteral("downloadPath"), downloads}},
                             ignored, false))
        << browser.Error().toStdString();
    Navigate(browser, collector.Url() + QStringLiteral("/"));
    ExpectWait(browser, QStringLiteral("document.body.dataset.state === 'ok'"));
    ExpectPageShows(browser, store, EventFilter());

    // The key is also a cell of the expected rows below, so it is kept once as a text of its own
    // beside the filter.
    const QString Studio = QStringLiteral("studio");
    EventFilter studio;
    studio.productKey = Studio;
    Choose(browser, "filter-key", Studio);
    Pick(browser, "users-period", QStringLiteral("week"));
    // alice, bob and carol start in the first week; dave joins in the second, erin in the
    // third; the event without a user counts as an event only.
    ExpectRows(browser, "users-table",
               {Row({QStringLiteral("week of 2024-04-29"), QStringLiteral("3"), QStringLiteral("3"), QStringLiteral("0"),
                     QStringLiteral("8")}),
                Row({QStringLiteral("week of 2024-05-06"), QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2"),
                     QStringLiteral("4")}),
                Row({QStringLiteral("week of 2024-05-13"), QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("1"),
                     QStringLiteral("3")})});
    // The rows of the users table have just been seen in their filtered form, which is the sign
    // this comparison without waiting needs.
    ExpectPageShows(browser, store, studio);
    ExpectUsageShows(browser, store, studio);
    // Three weeks are drawn as bars, new and returning stacked up to the active users.
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('users-chart').config.type")).toString(), QStringLiteral("bar"));
    // The first series holds the new users, the second the returning ones. Added up they give 3, 3
    // and 2, the active users of the three weeks.
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('users-chart').data.datasets.map((d) => d.data)")).toArray(),
              (QJsonArray{QJsonArray{3, 1, 1}, QJsonArray{0, 2, 1}}));

    // A month counts its distinct users, not the sum of its weeks.
    Pick(browser, "users-period", QStringLiteral("month"));
    // In May alice and bob return while dave and erin are new, which makes 4, although the two
    // weeks of May show 3 and 2. The event counts do add up: 4 + 3 = 7.
    ExpectRows(browser, "users-table",
               {Row({QStringLiteral("2024-04"), QStringLiteral("3"), QStringLiteral("3"), QStringLiteral("0"),
                     QStringLiteral("8")}),
                Row({QStringLiteral("2024-05"), QStringLiteral("4"), QStringLiteral("2"), QStringLiteral("2"),
                     QStringLiteral("7")})});
    EXPECT_EQ(Eval(browser, QStringLiteral("document.getElementById('users-title').textContent")).toString(),
              QStringLiteral("Active users per month"));
    // Back to weeks, as later checks of the users table and ExpectUsageShows read it by week.
    Pick(browser, "users-period", QStringLiteral("week"));

    // bob updated on 30 April: that day each version has one of its two users.
    ExpectRows(browser, "adoption-table",
               {Row({QStringLiteral("2024-04-29"), Studio, QStringLiteral("1.0.0.0"), QStringLiteral("3"), QStringLiteral("3"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-04-30"), Studio, QStringLiteral("1.0.0.0"), QStringLiteral("1"), QStringLiteral("2"),
                     QStringLiteral("50.0%")}),
                Row({QStringLiteral("2024-04-30"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("2"),
                     QStringLiteral("50.0%")}),
                Row({QStringLiteral("2024-05-06"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("2"), QStringLiteral("2"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-05-07"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("1"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-05-14"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("1"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-05-15"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("1"),
                     QStringLiteral("100.0%")})},
               true);
    // On 29 April carol is the one of three users who met an exception, so 2 / 3 gives 66.7%. On 7
    // May bob is alone and met one, which leaves 0.0%; his two exceptions count him once.
    ExpectRows(browser, "stability-table",
               {Row({QStringLiteral("2024-04-29"), Studio, QStringLiteral("1.0.0.0"), QStringLiteral("3"), QStringLiteral("1"),
                     QStringLiteral("66.7%")}),
                Row({QStringLiteral("2024-04-30"), Studio, QStringLiteral("1.0.0.0"), QStringLiteral("1"), QStringLiteral("0"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-04-30"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("0"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-05-06"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("2"), QStringLiteral("0"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-05-07"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("1"),
                     QStringLiteral("0.0%")}),
                Row({QStringLiteral("2024-05-14"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("0"),
                     QStringLiteral("100.0%")}),
                Row({QStringLiteral("2024-05-15"), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("1"), QStringLiteral("0"),
                     QStringLiteral("100.0%")})},
               true);
    // By events the hostile one comes first with two, both from bob and so one user. The order is
    // compared here, since the figures differ.
    Pick(browser, "exceptions-order", QStringLiteral("events"));
    ExpectRows(browser, "exceptions-table",
               {Row({HostileException(), Studio, QStringLiteral("1.1.0.0"), QStringLiteral("2"), QStringLiteral("1")}),
                Row({QStringLiteral("what=disk full"), Studio, QStringLiteral("1.0.0.0"), QStringLiteral("1"), QStringLiteral("1")})});

    // Choosing a name makes the page fetch that name's parameters, so the second select can be
    // used only after the wait below.
    Choose(browser, "values-name", QStringLiteral("ExportDone"));
    // The parameters on offer follow the name once the page has asked for them.
    ExpectWait(browser, QStringLiteral("Array.from(document.getElementById('values-param').options)"
                                       ".some((o) => o.dataset.value === 'format')"));
    Choose(browser, "values-param", QStringLiteral("format"));
    // Six ExportDone events: 3 / 6 is 50.0% and 1 / 6 is 16.7%. Three values tie at one event,
    // hence the comparison without order.
    ExpectRows(browser, "values-table",
               {Row({QStringLiteral("mp4"), QStringLiteral("3"), QStringLiteral("50.0%")}),
                Row({QStringLiteral("jpeg"), QStringLiteral("1"), QStringLiteral("16.7%")}),
                Row({QString::fromUtf8(Hostile), QStringLiteral("1"), QStringLiteral("16.7%")}),
                Row({QString::fromUtf8(Formula), QStringLiteral("1"), QStringLiteral("16.7%")})},
               true);
    EXPECT_EQ(Eval(browser, QStringLiteral("document.getElementById('values-title').textContent")).toString(),
              QStringLiteral("Values of format in ExportDone (6 events)"));
    // The first week's cohort: all three, then alice and bob, then alice.
    ExpectWait(browser, QStringLiteral("JSON.stringify(%1[0].slice(0, 5)) === JSON.stringify(%2)")
                            .arg(RowsOf("retention-table"),
                                 QString::fromUtf8(QJsonDocument(Row({QStringLiteral("2024-04-29"), QStringLiteral("3"),
                                                                      QStringLiteral("100.0% (3)"),
                                                                      QStringLiteral("66.7% (2)"),
                                                                      QStringLiteral("33.3% (1)")}))
                                                      .toJson(QJsonDocument::Compact))));

    // Past a "from" in the second week alice and bob are returning users, not new ones.
    Type(browser, "filter-from", QStringLiteral("2024-05-06T00:00"));
    // dave is the one new user of that week. Had new users been worked out from the filtered
    // events alone, alice and bob would count as new too and the row would read 3 new and 0
    // returning.
    ExpectRows(browser, "users-table",
               {Row({QStringLiteral("week of 2024-05-06"), QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2"),
                     QStringLiteral("4")}),
                Row({QStringLiteral("week of 2024-05-13"), QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("1"),
                     QStringLiteral("3")})});
    // Takes the range back, so that the checks and downloads below cover the three weeks again.
    Type(browser, "filter-from", QString());

    // Hostile text is text in every view, also as a picker's option.
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.getElementById('values-param').options)"
                                             ".some((o) => o.textContent === %1)")
                                  .arg(Js(QString::fromUtf8(Hostile))))
                    .toBool());
    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.pwned === 'undefined'")).toBool());
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('img').length")).toInt(), 0);
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('table').length")).toInt(), TableCount);
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('script').length")).toInt(), 2);

    // Every table has its download; the API's CSV keeps the hostile text as one quoted field
    // and a formula as text.
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.querySelectorAll('table')).every((t) =>"
                                             " document.querySelector('button.csv[data-table=\"' + t.id + '\"]'))"))
                    .toBool());
    // The field begins with "what=" and not with "=", so it gets no apostrophe; it is quoted and
    // its inner quotes are doubled. The row then reads 2 events by 1 user.
    const QByteArray exceptions = DownloadCsv(browser, "exceptions-table");
    const QString quoted = QStringLiteral("\"") + HostileException().replace(QStringLiteral("\""), QStringLiteral("\"\""))
                           + QStringLiteral("\"");
    // The heading holds the API's field names and not the headings of the page's table, which
    // shows that this file comes from the API.
    EXPECT_TRUE(exceptions.startsWith("exception,productKey,productVersion,events,users")) << exceptions.toStdString();
    EXPECT_TRUE(exceptions.contains((quoted + QStringLiteral(",studio,1.1.0.0,2,1")).toUtf8())) << exceptions.toStdString();
    // Uses the name and parameter still chosen in the selects, so ExportDone and format have to be
    // in place at this point.
    const QByteArray values = DownloadCsv(browser, "values-table");
    EXPECT_TRUE(values.contains("\"'=HYPERLINK(\"\"http://example.invalid\"\",\"\"open\"\")\"")) << values.toStdString();
    // The timeline's CSV is made in the page from its table, and so carries the table's own
    // headings.
    EXPECT_TRUE(Eval(browser, QStringLiteral("window.norvexDashboard.csv('timeline-table')"))
                    .toString()
                    .startsWith(QStringLiteral("Period (UTC),Events\r\n")));

    // A name longer than a chart's label is cut there, whole in its table and on one line.
    ExpectWait(browser, QStringLiteral("Chart.getChart('names-chart').scales.y.ticks.some((t) => t.label.endsWith('\u2026'))"));
    // The limit of 28 includes the ellipsis; the fixture's long name has 47 characters and must
    // have been cut to fit.
    EXPECT_TRUE(Eval(browser, QStringLiteral("Chart.getChart('names-chart').scales.y.ticks.every((t) => t.label.length <= 28)"))
                    .toBool());
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.querySelectorAll('#names-table td'))"
                                             ".some((c) => c.textContent === %1)")
                                  .arg(Js(QString::fromUtf8(LongName))))
                    .toBool());
    // Labels in closed sections have no offsetParent and are passed over. An inline element has
    // one client rectangle for each line it covers, and the height test catches elements that grow
    // as one box instead, so the list holds the labels that take more than one line.
    const QJsonValue wrapped = Eval(browser, QStringLiteral(
        "Array.from(document.querySelectorAll('td .label')).filter((s) => s.offsetParent !== null"
        " && (s.getClientRects().length !== 1 || s.offsetHeight > 1.5 * parseFloat(getComputedStyle(s).lineHeight)))"
        ".map((s) => s.textContent)"));
    EXPECT_EQ(wrapped.toArray(), QJsonArray()) << "names wrapped over lines";

    // 45 days of atlas are drawn as a line; one hour of arrivals still as a bar one can see.
    Choose(browser, "filter-key", QStringLiteral("atlas"));
    // Days are needed here: by week the 45 days would give only a handful of points.
    Pick(browser, "users-period", QStringLiteral("day"));
    ExpectWait(browser, QStringLiteral("%1.length === 45").arg(RowsOf("users-table")));
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('users-chart').config.type")).toString(), QStringLiteral("line"));
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('timeline-chart').config.type")).toString(), QStringLiteral("bar"));
    // The timeline goes by arrival and not by DATE_TIME. The 45 events came in one post, so they
    // stand in a single hour.
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('timeline-chart').data.datasets[0].data")).toArray(),
              QJsonArray{45});

    // Everything stored, each product's versions stacked apart; then the README's screenshot
    // of studio's three weeks, day by day.
    Eval(browser, QStringLiteral("document.getElementById('filter-clear').click(), true"));
    Pick(browser, "users-period", QStringLiteral("week"));
    // Three rows are studio's two versions and atlas, which shows that the product filter is gone
    // before the comparisons without waiting begin.
    ExpectWait(browser, QStringLiteral("%1.length === 3").arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, EventFilter());
    ExpectUsageShows(browser, store, EventFilter());
    // There is one series for each version of a product, and the stack is named after the product,
    // so studio's two versions pile up on each other and atlas stands beside them.
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('adoption-chart').data.datasets.map((d) => d.stack)")).toArray(),
              (QJsonArray{QStringLiteral("atlas"), Studio, Studio}));
    Choose(browser, "filter-key", Studio);
    Pick(browser, "users-period", QStringLiteral("day"));
    // Studio has events on six days: 29 and 30 April, 6, 7, 14 and 15 May.
    ExpectWait(browser, QStringLiteral("%1.length === 6").arg(RowsOf("users-table")));
    if (screenshot)
        SaveScreenshot(browser);

    // Covers the whole run, the filter changes and downloads included, as the client keeps the
    // events it has gathered.
    EXPECT_TRUE(PageErrors(browser).empty()) << ::testing::PrintToString(PageErrors(browser));
    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.pwned === 'undefined'")).toBool());
    browser.Stop();
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

TEST_F(DashboardBrowserTest, UsageViewsShowTheFixturesFiguresAsBarsOrLinesAndDownloadAsCsv)
{
    // The collector has to be running before the store is opened, as ExistingOnly does not create
    // the database.
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start({QStringLiteral("--db"), DbPath()}));
    EventStore store;
    ASSERT_TRUE(store.Open(DbPath(), EventStore::OpenMode::ExistingOnly));
    // This run takes the screenshot; the one over ClickHouse passes false, so the picture comes
    // from one of them and is not overwritten by the other.
    ExpectUsageViews(collector, store, true);
}

// The same page over ClickHouse shows the same figures.
TEST_F(DashboardBrowserTest, UsageViewsShowTheFixturesFiguresOverClickHouse)
{
    // Here a second program is needed besides Chromium, so the test has a skip of its own after
    // the one in SetUp.
    if (QString::fromLatin1(NORVEX_CLICKHOUSE_SERVER).isEmpty())
        GTEST_SKIP() << "no clickhouse-server was found when this build was configured: scripts/setup "
                        "--clickhouse installs it (CI does)";
    ClickHouseServer server;
    // Another test may take a port between our look and the server's bind: try anew.
    bool started = false;
    // Each attempt asks for new free ports and stops at the first server that starts; after three
    // failures the assertion below gives the last error.
    for (int attempt = 0; attempt < 3 && !started; ++attempt)
        started = server.Start(QStringLiteral(NORVEX_CLICKHOUSE_SERVER), m_home.filePath(QStringLiteral("clickhouse")),
                               ClickHouseServer::FreePorts());
    ASSERT_TRUE(started) << server.Error().toStdString();
    // A database of this test's own: should another test's server have won the port race, the
    // figures here are still this fixture's alone, and that test's are untouched.
    const QString database = QStringLiteral("dashboard_browser_test");
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    // The port has to come from the server that started, since each attempt may use others. Server
    // and database are both named in the one address text.
    ASSERT_TRUE(collector.Start({QStringLiteral("--store"),
                                 QStringLiteral("clickhouse://127.0.0.1:%1/%2").arg(server.GetPorts().http).arg(database)}));
    // The same server and database as in the collector's address, so the test compares the page
    // with the tables that the collector fills.
    ClickHouseAddress address;
    address.host = "127.0.0.1";
    address.port = server.GetPorts().http;
    address.database = database;
    ClickHouseStore store;
    ASSERT_TRUE(store.Open(address, StatisticsStore::OpenMode::ExistingOnly)) << store.LastError().toStdString();
    ExpectUsageViews(collector, store, false);
}

// Without Chart.js the tables still tell everything, and the page says why the charts are
// missing; with a token the page asks for it before it shows anything.
TEST_F(DashboardBrowserTest, WithoutChartJsAndWithATokenThePageAsksAndStillShowsTheTables)
{
    {
        // The braces close this store before the collector opens the same file.
        EventStore store;
        ASSERT_TRUE(store.Open(DbPath(), EventStore::OpenMode::CreateOrOpen));
        Package package;
        package.tracker = QStringLiteral("1.0.0.0");
        // Both events carry the same time and user, so they make one day with one active user and
        // two events.
        const std::vector<PackageParam> stamped{
            {QStringLiteral("DATE_TIME"), QStringLiteral("text"), QStringLiteral("2024-05-01T12:00:00")},
            {QStringLiteral("HUID"), QStringLiteral("text"), QStringLiteral("5d41402abc4b2a76b9719d911017c592")}};
        package.events.push_back(PackageEvent{QStringLiteral("AppStart"), stamped});
        package.events.push_back(PackageEvent{QStringLiteral("AppStop"), stamped});
        // The package arrives now while its events are dated 2024, so the users table below can
        // show 2024-05-01 only if it goes by the events' own time.
        ASSERT_GT(store.StorePackage(PackageReceipt{QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                                                    QStringLiteral("studio"), QStringLiteral("2.1.0.0"),
                                                    QStringLiteral("1.0.0.0"), QStringLiteral("2024-05-01T12:00:00"), 99},
                                     package),
                  0);
    }
    // A path in a folder that was not made, so the collector is sure to find no file there; the
    // page must name this path.
    const QString missing = m_home.filePath(QStringLiteral("no-such/chart.min.js"));
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start({QStringLiteral("--db"), DbPath(), QStringLiteral("--token"),
                                 QStringLiteral("open sesame"), QStringLiteral("--chart-js"), missing}));
    EventStore store;
    ASSERT_TRUE(store.Open(DbPath(), EventStore::OpenMode::ExistingOnly));

    DevToolsClient browser;
    ASSERT_TRUE(OpenBrowser(browser, QStringLiteral("plain")));
    Navigate(browser, collector.Url() + QStringLiteral("/"));
    // The state and the computed style are both waited for, so the form is really visible and not
    // merely announced.
    ExpectWait(browser, QStringLiteral("document.body.dataset.state === 'token'"
                                       " && getComputedStyle(document.getElementById('token-form')).display !== 'none'"));
    // Before the token is given the table has no row at all, not even the message for an empty
    // result.
    EXPECT_EQ(Eval(browser, RowsOf("products-table")).toArray(), QJsonArray());

    // requestSubmit sends a submit event as a click would, so the page's own handler runs; the
    // form's submit method would pass it by.
    Eval(browser, QStringLiteral("document.getElementById('token-input').value = 'wrong',"
                                 " document.getElementById('token-form').requestSubmit(), true"));
    // A wrong token must lead to a message, after which the same form takes the right one.
    ExpectWait(browser, QStringLiteral("document.getElementById('token-error').textContent !== ''"));
    Eval(browser, QStringLiteral("document.getElementById('token-input').value = 'open sesame',"
                                 " document.getElementById('token-form').requestSubmit(), true"));
    ExpectWait(browser, QStringLiteral("document.body.dataset.state === 'ok'"));
    EXPECT_EQ(Eval(browser, QStringLiteral("getComputedStyle(document.getElementById('token-form')).display")).toString(),
              QStringLiteral("none"));

    // Confirms that the library did not load, as the checks that follow would otherwise say
    // nothing about a page without charts.
    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.Chart === 'undefined'")).toBool());
    EXPECT_NE(Eval(browser, QStringLiteral("getComputedStyle(document.getElementById('notice')).display")).toString(),
              QStringLiteral("none"));
    // The notice has to name both the file that was looked for and libjs-chart.js, so that a
    // reader knows what to install or where to point the option.
    const QString notice = Eval(browser, QStringLiteral("document.getElementById('notice').textContent")).toString();
    EXPECT_TRUE(notice.contains(missing)) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("libjs-chart.js"))) << notice.toStdString();
    EXPECT_EQ(Eval(browser, RowsOf("products-table")).toArray(),
              (QJsonArray{Row({QStringLiteral("studio"), QStringLiteral("2.1.0.0"), QStringLiteral("1"),
                               QStringLiteral("2")})}));
    EXPECT_EQ(Eval(browser, RowsOf("names-table")).toArray(),
              (QJsonArray{Row({QStringLiteral("AppStart"), QStringLiteral("1")}),
                          Row({QStringLiteral("AppStop"), QStringLiteral("1")})}));
    // One package is written in the singular, and a count of zero is shown and not left out.
    const QString summary = Eval(browser, QStringLiteral("document.getElementById('summary').textContent")).toString();
    EXPECT_TRUE(summary.startsWith(QStringLiteral("1 package, 2 events, 0 settings requests"))) << summary.toStdString();
    // The views drawn as charts elsewhere open their tables, which a reader can see.
    ExpectRows(browser, "users-table",
               {Row({QStringLiteral("2024-05-01"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0"),
                     QStringLiteral("2")})});
    // Three conditions at once: the sections with the data tables are open, the users table takes
    // up space, and the place of its chart takes none.
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.querySelectorAll('details.data')).every((d) => d.open)"
                                             " && document.getElementById('users-table').offsetHeight > 0"
                                             " && document.getElementById('users-chart').offsetHeight === 0"))
                    .toBool());
    // Both events came in one package, so they share a period and the timeline has one row.
    EXPECT_EQ(Eval(browser, RowsOf("timeline-table")).toArray().size(), 1);
    browser.Stop();
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

} // namespace
