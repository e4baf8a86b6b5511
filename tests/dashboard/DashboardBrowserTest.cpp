#include "support/CollectorProcess.h"
#include "DevToolsClient.h"

#include "collector/EventStore.h"

#include <QCoreApplication>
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

#include <algorithm>
#include <iostream>

using namespace Norvex::Collector;

namespace {

constexpr int ProcessTimeoutMs = 90000;
constexpr int DeliveryDeadlineMs = 60000;
constexpr int PageDeadlineMs = 60000;
constexpr int PageWidth = 1280;
constexpr int PageHeight = 900;

const char Hostile[] = "<script>window.pwned=1</script>\"'</table><img src=x onerror=\"window.pwned=2\">";


QString Js(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// The rows of a table body as lists of cell texts.
QString RowsOf(const char* table)
{
    return QStringLiteral("Array.from(document.querySelectorAll('#%1 tbody tr')).map((r) =>"
                          " Array.from(r.cells).map((c) => c.textContent))")
        .arg(QString::fromLatin1(table));
}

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

class DashboardBrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QString::fromLatin1(NORVEX_CHROMIUM).isEmpty())
            GTEST_SKIP() << "no Chromium was found when this build was configured: install the chromium package "
                            "(scripts/setup does) or set the CMake variable NORVEX_CHROMIUM";
        if (!QFileInfo(QString::fromLatin1(NORVEX_CHROMIUM)).isExecutable())
            GTEST_SKIP() << "the Chromium found when this build was configured, " NORVEX_CHROMIUM
                            ", is not an executable file any more: install the chromium package or configure again";
        ASSERT_TRUE(m_home.isValid());
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            m_environment.remove(QString::fromLatin1(name));
    }

    QString DbPath() const { return m_home.filePath(QStringLiteral("collector.sqlite")); }

    // One host run: tracks `count` events and deinitialises, waiting for its sender.
    QString RunHost(const QString& server, const QString& key, const QString& version, const QString& event, int count,
                    const QString& label)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(QStringLiteral(NORVEX_DASHBOARD_HOST),
                      {QStringLiteral("--server"), server, QStringLiteral("--key"), key, QStringLiteral("--version"),
                       version, QStringLiteral("--event"), event, QStringLiteral("--count"), QString::number(count),
                       QStringLiteral("--label"), label});
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "the host did not finish";
            return {};
        }
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        EXPECT_EQ(process.exitCode(), 0) << output.toStdString() << process.readAllStandardError().toStdString();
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
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + DeliveryDeadlineMs;
        for (;;) {
            StoreTotals totals;
            bool done = store.ReadTotals(totals) && totals.events >= expected;
            for (const QString& folder : folders)
                done = done && QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty();
            if (done)
                return totals.events == expected;
            if (QDateTime::currentMSecsSinceEpoch() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
    }

    bool OpenBrowser(DevToolsClient& browser, const QString& name)
    {
        const QString profile = m_home.filePath(name + QStringLiteral("-profile"));
        QDir().mkpath(profile);
        m_browserLog = m_home.filePath(name + QStringLiteral("-browser.log"));
        if (!browser.Start(QString::fromLatin1(NORVEX_CHROMIUM), profile, m_browserLog)) {
            ADD_FAILURE() << browser.Error().toStdString() << "\n" << BrowserLog();
            return false;
        }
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

    std::string BrowserLog() const
    {
        QFile file(m_browserLog);
        return file.open(QIODevice::ReadOnly) ? file.readAll().right(4000).toStdString() : std::string();
    }

    static QJsonValue Eval(DevToolsClient& browser, const QString& expression)
    {
        QJsonValue value;
        EXPECT_TRUE(browser.Evaluate(expression, value)) << browser.Error().toStdString();
        return value;
    }

    static void Navigate(DevToolsClient& browser, const QString& url)
    {
        QJsonObject ignored;
        ASSERT_TRUE(browser.Call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), url}}, ignored))
            << browser.Error().toStdString();
    }

    // Picks the option that stands for `value` and lets the page react as to a user's choice.
    static void Choose(DevToolsClient& browser, const char* select, const QString& value)
    {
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
        Eval(browser, QStringLiteral("(() => { const i = document.getElementById('%1'); i.value = %2;"
                                     " i.dispatchEvent(new Event('change')); return true; })()")
                          .arg(QString::fromLatin1(input), Js(value)));
    }

    static void ExpectWait(DevToolsClient& browser, const QString& condition)
    {
        EXPECT_TRUE(browser.WaitFor(condition, PageDeadlineMs)) << browser.Error().toStdString();
    }

    // What the page shows must be what the store holds for the same filter.
    static void ExpectPageShows(DevToolsClient& browser, EventStore& store, const EventFilter& filter)
    {
        std::vector<ProductCount> products;
        ASSERT_TRUE(store.ReadCountsByProduct(products, filter));
        QJsonArray productRows;
        for (const ProductCount& p : products)
            productRows.append(Row({Shown(p.productKey), Shown(p.productVersion), QString::number(p.packages),
                                    QString::number(p.events)}));
        if (productRows.isEmpty())
            productRows.append(Row({QStringLiteral("No packages match the filters.")}));
        EXPECT_EQ(Eval(browser, RowsOf("products-table")).toArray(), productRows);

        std::vector<NameCount> names;
        ASSERT_TRUE(store.ReadCountsByName(names, filter));
        QJsonArray nameRows;
        QJsonArray nameLabels;
        QJsonArray nameValues;
        qint64 total = 0;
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
        EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('timeline-chart').data.datasets[0].data"
                                               ".reduce((a, b) => a + b, 0)"))
                      .toInt(),
                  total);

        std::vector<StoredEvent> events;
        ASSERT_TRUE(store.ReadEvents(20, events, filter));
        QJsonArray eventRows;
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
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
        for (const CodeCount& a : answers)
            answerRows.append(Row({QString::number(a.errorCode), a.errorCode == 0 ? QStringLiteral("allowed")
                                                                                   : QStringLiteral("refused"),
                                   QString::number(a.count)}));
        if (answerRows.isEmpty())
            answerRows.append(Row({QStringLiteral("No settings requests match the filters.")}));
        EXPECT_EQ(Eval(browser, RowsOf("settings-table")).toArray(), answerRows);
    }

    // Errors the page met: exceptions, console errors, refused loads and policy violations.
    static std::vector<std::string> PageErrors(const DevToolsClient& browser)
    {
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

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    QString m_browserLog;
};

TEST_F(DashboardBrowserTest, ShowsWhatHostsDeliveredDrawsChartsFiltersAndKeepsHostileTextAsText)
{
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start({QStringLiteral("--db"), DbPath()}));
    const QString hostile = QString::fromUtf8(Hostile);
    const QStringList folders{
        RunHost(collector.Url(), QStringLiteral("studio"), QStringLiteral("2.1.0.0"), QStringLiteral("ExportDone"), 6,
                QStringLiteral("mp4")),
        RunHost(collector.Url(), QStringLiteral("studio"), QStringLiteral("2.2.0.0"), QStringLiteral("ImportDone"), 3,
                QStringLiteral("png & \"jpeg\"")),
        RunHost(collector.Url(), QStringLiteral("viewer"), QStringLiteral("1.0.0.0"), hostile, 2, hostile),
    };
    EventStore store;
    ASSERT_TRUE(store.Open(DbPath(), EventStore::OpenMode::ExistingOnly));
    ASSERT_TRUE(AwaitDelivery(store, folders, 11));

    DevToolsClient browser;
    ASSERT_TRUE(OpenBrowser(browser, QStringLiteral("main")));
    Navigate(browser, collector.Url() + QStringLiteral("/"));
    ExpectWait(browser, QStringLiteral("document.body.dataset.state === 'ok'"));
    ExpectPageShows(browser, store, EventFilter());

    // Drawn, not just configured: the canvases hold painted pixels.
    for (const char* canvas : {"timeline-chart", "names-chart"}) {
        const int painted =
            Eval(browser, QStringLiteral("(() => { const c = document.getElementById('%1');"
                                         " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                                         " let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n; })()")
                              .arg(QString::fromLatin1(canvas)))
                .toInt();
        EXPECT_GT(painted, 1000) << canvas;
    }
    EXPECT_EQ(Eval(browser, QStringLiteral("document.getElementById('timeline-title').textContent")).toString(),
              QStringLiteral("Events per hour (UTC)"));

    // The hostile name and value are shown as the text they are, and nothing of them ran.
    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.pwned === 'undefined'")).toBool());
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('img').length")).toInt(), 0);
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('table').length")).toInt(), 4);
    EXPECT_EQ(Eval(browser, QStringLiteral("document.querySelectorAll('script').length")).toInt(), 2);
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.querySelectorAll('#names-table td'))"
                                             ".some((c) => c.textContent === %1)")
                                  .arg(Js(hostile)))
                    .toBool());
    EXPECT_TRUE(Eval(browser, QStringLiteral("Array.from(document.querySelectorAll('#events-table li'))"
                                             ".some((c) => c.textContent === %1)")
                                  .arg(Js(QStringLiteral("label = ") + hostile)))
                    .toBool());

    // Filters: a product, then one of its versions, then a time range with nothing in it.
    EventFilter studio;
    studio.productKey = QStringLiteral("studio");
    Choose(browser, "filter-key", QStringLiteral("studio"));
    ExpectWait(browser, QStringLiteral("(() => { const r = %1; return r.length === 2"
                                       " && r.every((c) => c[0] === 'studio'); })()")
                            .arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, studio);

    EventFilter studio22 = studio;
    studio22.productVersion = QStringLiteral("2.2.0.0");
    Choose(browser, "filter-version", QStringLiteral("2.2.0.0"));
    ExpectWait(browser, QStringLiteral("%1.length === 1").arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, studio22);
    EXPECT_EQ(Eval(browser, QStringLiteral("Chart.getChart('names-chart').data.labels")).toArray(),
              QJsonArray{QStringLiteral("ImportDone")});

    Eval(browser, QStringLiteral("document.getElementById('filter-clear').click(), true"));
    Type(browser, "filter-from", QStringLiteral("2099-01-01T00:00"));
    EventFilter future;
    future.from = QStringLiteral("2099-01-01T00:00:00.000Z");
    ExpectWait(browser, QStringLiteral("%1[0][0] === 'No packages match the filters.'").arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, future);

    Type(browser, "filter-from", QString());
    Eval(browser, QStringLiteral("(() => { const s = document.getElementById('filter-bucket'); s.value = 'day';"
                                 " s.dispatchEvent(new Event('change')); return true; })()"));
    ExpectWait(browser, QStringLiteral("document.getElementById('timeline-title').textContent === 'Events per day (UTC)'"
                                       " && %1.length === 3")
                            .arg(RowsOf("products-table")));
    ExpectPageShows(browser, store, EventFilter());

    Eval(browser, QStringLiteral("(() => { const s = document.getElementById('filter-bucket'); s.value = 'hour';"
                                 " s.dispatchEvent(new Event('change')); return true; })()"));
    ExpectWait(browser, QStringLiteral("document.getElementById('timeline-title').textContent === 'Events per hour (UTC)'"));
    EXPECT_TRUE(Eval(browser, QStringLiteral("document.getElementById('token-form').hidden"
                                             " && getComputedStyle(document.getElementById('token-form')).display === 'none'"))
                    .toBool());

    // The whole page, as a reader sees it, kept beside the build for people to look at.
    QJsonObject metrics;
    ASSERT_TRUE(browser.Call(QStringLiteral("Page.getLayoutMetrics"), {}, metrics)) << browser.Error().toStdString();
    const int height = std::min(4000, static_cast<int>(metrics.value(QStringLiteral("cssContentSize"))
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
    ASSERT_TRUE(browser.Call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}},
                             shot))
        << browser.Error().toStdString();
    const QByteArray png = QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1());
    EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    QDir().mkpath(QStringLiteral(NORVEX_ARTIFACT_DIR));
    QFile file(QDir(QStringLiteral(NORVEX_ARTIFACT_DIR)).filePath(QStringLiteral("dashboard.png")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << file.fileName().toStdString() << ": " << file.errorString().toStdString();
    EXPECT_EQ(file.write(png), png.size());
    file.close();
    std::cout << "screenshot: " << file.fileName().toStdString() << std::endl;

    EXPECT_TRUE(PageErrors(browser).empty()) << ::testing::PrintToString(PageErrors(browser));
    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.pwned === 'undefined'")).toBool());
    browser.Stop();
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

// Without Chart.js the tables still tell everything, and the page says why the charts are
// missing; with a token the page asks for it before it shows anything.
TEST_F(DashboardBrowserTest, WithoutChartJsAndWithATokenThePageAsksAndStillShowsTheTables)
{
    {
        EventStore store;
        ASSERT_TRUE(store.Open(DbPath(), EventStore::OpenMode::CreateOrOpen));
        Package package;
        package.tracker = QStringLiteral("1.0.0.0");
        package.events.push_back(PackageEvent{QStringLiteral("AppStart"), {}});
        package.events.push_back(PackageEvent{QStringLiteral("AppStop"), {}});
        ASSERT_GT(store.StorePackage(PackageReceipt{QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                                                    QStringLiteral("studio"), QStringLiteral("2.1.0.0"),
                                                    QStringLiteral("1.0.0.0"), QStringLiteral("2024-05-01T12:00:00"), 99},
                                     package),
                  0);
    }
    const QString missing = m_home.filePath(QStringLiteral("no-such/chart.min.js"));
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start({QStringLiteral("--db"), DbPath(), QStringLiteral("--token"),
                                 QStringLiteral("open sesame"), QStringLiteral("--chart-js"), missing}));
    EventStore store;
    ASSERT_TRUE(store.Open(DbPath(), EventStore::OpenMode::ExistingOnly));

    DevToolsClient browser;
    ASSERT_TRUE(OpenBrowser(browser, QStringLiteral("plain")));
    Navigate(browser, collector.Url() + QStringLiteral("/"));
    ExpectWait(browser, QStringLiteral("document.body.dataset.state === 'token'"
                                       " && getComputedStyle(document.getElementById('token-form')).display !== 'none'"));
    EXPECT_EQ(Eval(browser, RowsOf("products-table")).toArray(), QJsonArray());

    Eval(browser, QStringLiteral("document.getElementById('token-input').value = 'wrong',"
                                 " document.getElementById('token-form').requestSubmit(), true"));
    ExpectWait(browser, QStringLiteral("document.getElementById('token-error').textContent !== ''"));
    Eval(browser, QStringLiteral("document.getElementById('token-input').value = 'open sesame',"
                                 " document.getElementById('token-form').requestSubmit(), true"));
    ExpectWait(browser, QStringLiteral("document.body.dataset.state === 'ok'"));
    EXPECT_EQ(Eval(browser, QStringLiteral("getComputedStyle(document.getElementById('token-form')).display")).toString(),
              QStringLiteral("none"));

    EXPECT_TRUE(Eval(browser, QStringLiteral("typeof window.Chart === 'undefined'")).toBool());
    EXPECT_NE(Eval(browser, QStringLiteral("getComputedStyle(document.getElementById('notice')).display")).toString(),
              QStringLiteral("none"));
    const QString notice = Eval(browser, QStringLiteral("document.getElementById('notice').textContent")).toString();
    EXPECT_TRUE(notice.contains(missing)) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QStringLiteral("libjs-chart.js"))) << notice.toStdString();
    EXPECT_EQ(Eval(browser, RowsOf("products-table")).toArray(),
              (QJsonArray{Row({QStringLiteral("studio"), QStringLiteral("2.1.0.0"), QStringLiteral("1"),
                               QStringLiteral("2")})}));
    EXPECT_EQ(Eval(browser, RowsOf("names-table")).toArray(),
              (QJsonArray{Row({QStringLiteral("AppStart"), QStringLiteral("1")}),
                          Row({QStringLiteral("AppStop"), QStringLiteral("1")})}));
    const QString summary = Eval(browser, QStringLiteral("document.getElementById('summary').textContent")).toString();
    EXPECT_TRUE(summary.startsWith(QStringLiteral("1 package, 2 events, 0 settings requests"))) << summary.toStdString();
    browser.Stop();
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

} // namespace
