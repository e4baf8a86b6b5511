#include "support/CollectorProcess.h"
#include "collector/EventStore.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Norvex::Collector;
using Norvex::Tracking::RetryAfterMarker;

namespace {

constexpr int ProcessTimeoutMs = 90000;

// A loopback port where nothing answers, for as long as it lives: bound and never listening,
// so a connection is refused and no other test's server can take the port meanwhile (a port
// that was merely free a moment ago can be).
class RefusingPort
{
public:
    RefusingPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be had.
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};
constexpr int DeliveryDeadlineMs = 60000;

// What the collector serves with: the database `db`, settings answered with `errorCode`.
QStringList ServeArguments(const QString& db, int errorCode)
{
    return {QStringLiteral("--db"), db, QStringLiteral("--error-code"), QString::number(errorCode)};
}

struct HostRun
{
    int exitCode = -1;
    QString cacheFolder;
    int tracked = -1;
    QString output;
};

class EndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        // The cache location follows HOME; nothing of the user's own environment may leak in.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            m_environment.remove(QString::fromLatin1(name));
    }

    // What a run that is to fail with `exitCode` printed, standard output then error.
    QString RunFailing(const QString& program, const QStringList& arguments, int exitCode)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(program, arguments);
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << program.toStdString() << " did not finish";
        }
        const QString said = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), exitCode) << said.toStdString();
        return said;
    }

    QString DbPath(const char* name) const { return m_home.filePath(QString::fromLatin1(name)); }

    HostRun Run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(program, arguments);
        HostRun run;
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << program.toStdString() << " did not finish";
            return run;
        }
        run.exitCode = process.exitCode();
        run.output = QString::fromUtf8(process.readAllStandardOutput());
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << errors.toStdString();
        for (const QString& line : run.output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("cache-folder=")))
                run.cacheFolder = line.mid(13);
            else if (line.startsWith(QLatin1String("tracked=")))
                run.tracked = line.mid(8).toInt();
        }
        return run;
    }

    HostRun RunHost(const QString& server, int events, const char* mode = "LAZY", int loopMs = 0)
    {
        HostRun run = Run(QStringLiteral(NORVEX_E2E_HOST),
                          {QStringLiteral("--server"), server, QStringLiteral("--events"), QString::number(events),
                           QStringLiteral("--mode"), QString::fromLatin1(mode), QStringLiteral("--loop-ms"),
                           QString::number(loopMs)});
        EXPECT_EQ(run.tracked, events);
        EXPECT_TRUE(run.cacheFolder.startsWith(m_home.path())) << run.cacheFolder.toStdString();
        return run;
    }

    // The `count` events a host left waiting reach a collector on the database `db`, served
    // with `extra` options besides, through the next host run.
    void ExpectWaitingEventsDelivered(const QString& db, int count, const QStringList& extra = {})
    {
        CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
        ASSERT_TRUE(collector.Start(ServeArguments(DbPath(db.toLatin1().constData()), 0) + extra));
        const HostRun run = RunHost(collector.Url(), 0);
        EventStore store;
        ASSERT_TRUE(store.Open(DbPath(db.toLatin1().constData()), EventStore::OpenMode::ExistingOnly));
        ExpectNumberedEvents(AwaitDelivery(store, run.cacheFolder, count), count);
        EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
    }

    static QStringList FilesIn(const QString& folder)
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    static int DocumentsIn(const QString& folder)
    {
        return QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
    }

    // Senders started without waiting may still be at work after the host has ended; the
    // run is over once the expected events arrived and nothing is left in the cache folder.
    static bool WaitUntil(const std::function<bool()>& condition)
    {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + DeliveryDeadlineMs;
        while (!condition()) {
            if (QDateTime::currentMSecsSinceEpoch() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
        return true;
    }

    static std::vector<StoredEvent> AwaitDelivery(EventStore& store, const QString& cacheFolder, std::size_t expected)
    {
        std::vector<StoredEvent> events;
        const bool done = WaitUntil([&] {
            return store.ReadEvents(0, events) && events.size() >= expected && FilesIn(cacheFolder).isEmpty();
        });
        EXPECT_TRUE(done) << events.size() << " events arrived, files left: "
                          << FilesIn(cacheFolder).join(QLatin1Char(' ')).toStdString();
        return events;
    }

    static QString Param(const StoredEvent& event, const char* name)
    {
        for (const PackageParam& param : event.params) {
            if (param.name == QLatin1String(name))
                return param.value;
        }
        return QStringLiteral("<missing>");
    }

    // Every event arrived once, with the host's and the manager's parameters.
    static void ExpectNumberedEvents(const std::vector<StoredEvent>& events, int count)
    {
        ASSERT_EQ(events.size(), static_cast<std::size_t>(count));
        const QString huid = QString::fromLatin1(QCryptographicHash::hash("e2e-user", QCryptographicHash::Sha1).toHex());
        const QRegularExpression isoTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
        std::set<int> indexes;
        for (const StoredEvent& event : events) {
            EXPECT_EQ(event.name, QStringLiteral("E2eEvent"));
            EXPECT_EQ(event.productKey, QStringLiteral("e2e-key"));
            EXPECT_EQ(event.productVersion, QStringLiteral("3.1.0.0"));
            const int index = Param(event, "index").toInt();
            indexes.insert(index);
            EXPECT_EQ(Param(event, "label"), QStringLiteral("event & <%1>").arg(index));
            EXPECT_EQ(Param(event, "HUID"), huid);
            EXPECT_EQ(Param(event, "PRODUCT_NAME"), QStringLiteral("End To End"));
            EXPECT_EQ(Param(event, "BUILD_NAME"), QStringLiteral("End To End"));
            EXPECT_EQ(Param(event, "MODULE_NAME"), QStringLiteral("e2e-module"));
            EXPECT_EQ(Param(event, "PRODUCT_VERSION"), QStringLiteral("3.1.0.0"));
            EXPECT_EQ(Param(event, "PREVIOUS_EVENT"), index == 0 ? QString() : QStringLiteral("E2eEvent"));
            EXPECT_TRUE(isoTime.match(Param(event, "DATE_TIME")).hasMatch()) << Param(event, "DATE_TIME").toStdString();
            for (const PackageParam& param : event.params) {
                if (param.name == QLatin1String("index")) {
                    EXPECT_EQ(param.type, QStringLiteral("numeric"));
                }
            }
        }
        EXPECT_EQ(indexes.size(), static_cast<std::size_t>(count));
        EXPECT_EQ(*indexes.begin(), 0);
        EXPECT_EQ(*indexes.rbegin(), count - 1);
    }

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
};

TEST_F(EndToEndTest, InstantModeDeliversEveryTrackedEventOnce)
{
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start(ServeArguments(DbPath("collector.sqlite"), 0)));
    const HostRun run = RunHost(collector.Url(), 20, "INSTANT", 200);

    EventStore store;
    ASSERT_TRUE(store.Open(DbPath("collector.sqlite"), EventStore::OpenMode::ExistingOnly));
    ExpectNumberedEvents(AwaitDelivery(store, run.cacheFolder, 20), 20);

    std::vector<StoredPackage> packages;
    ASSERT_TRUE(store.ReadPackages(packages));
    ASSERT_FALSE(packages.empty());
    for (const StoredPackage& package : packages) {
        EXPECT_EQ(package.receipt.tracker, QStringLiteral("1.0.0.0"));
        EXPECT_EQ(package.packageTracker, QStringLiteral("1.0.0.0"));
        EXPECT_TRUE(QDateTime::fromString(package.receipt.curTimeLocal, Qt::ISODate).isValid());
    }
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

TEST_F(EndToEndTest, ARefusingServerKeepsEveryDocumentUntilOneAllowsSending)
{
    CollectorProcess refusing(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(refusing.Start(ServeArguments(DbPath("refusing.sqlite"), 7)));
    const HostRun first = RunHost(refusing.Url(), 5);
    EXPECT_TRUE(refusing.Stop()) << refusing.Errors().toStdString();

    EventStore refused;
    ASSERT_TRUE(refused.Open(DbPath("refusing.sqlite"), EventStore::OpenMode::ExistingOnly));
    std::vector<CodeCount> answers;
    ASSERT_TRUE(refused.ReadSettingsCounts(answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].errorCode, 7);
    StoreTotals totals;
    ASSERT_TRUE(refused.ReadTotals(totals));
    EXPECT_EQ(totals.packages, 0);
    EXPECT_EQ(DocumentsIn(first.cacheFolder), 5);

    CollectorProcess allowing(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(allowing.Start(ServeArguments(DbPath("allowing.sqlite"), 0)));
    const HostRun second = RunHost(allowing.Url(), 0);
    EXPECT_EQ(second.cacheFolder, first.cacheFolder);
    EventStore store;
    ASSERT_TRUE(store.Open(DbPath("allowing.sqlite"), EventStore::OpenMode::ExistingOnly));
    ExpectNumberedEvents(AwaitDelivery(store, second.cacheFolder, 5), 5);
    EXPECT_TRUE(allowing.Stop()) << allowing.Errors().toStdString();
}

TEST_F(EndToEndTest, ABusyCollectorIsAskedAgainOnlyOnceItsRetryAfterIsOver)
{
    // Its 503 says "in 2 s": the host's senders keep every document, the first records the
    // wait and the one Deinitialize starts asks nobody; once the time is over they deliver.
    for (const char* faults : {"settings-busy=1", "busy=1"}) {
        SCOPED_TRACE(faults);
        QDir(m_home.filePath(QStringLiteral(".cache"))).removeRecursively();
        CollectorProcess busy(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
        QStringList arguments = ServeArguments(DbPath("busy.sqlite"), 0);
        arguments << QStringLiteral("--faults") << QString::fromLatin1(faults) << QStringLiteral("--retry-after")
                  << QStringLiteral("2");
        ASSERT_TRUE(busy.Start(arguments));
        const HostRun first = RunHost(busy.Url(), 5);
        const QString record = first.cacheFolder + QStringLiteral("/RETRY_AFTER");
        ASSERT_TRUE(WaitUntil([&] {
            return QFileInfo::exists(record) && !QFileInfo::exists(first.cacheFolder + "/NorvexStatistics.run.lock");
        }))
            << FilesIn(first.cacheFolder).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(busy.Stop());
        const QString answered = busy.Errors();
        EXPECT_EQ(answered.count(QStringLiteral(" -> 503 injected fault: busy")), 1) << answered.toStdString();
        EXPECT_EQ(DocumentsIn(first.cacheFolder), 5);
        QFile log(QFileInfo(first.cacheFolder).dir().filePath(QStringLiteral("NorvexStatistics.log")));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QString logged = QString::fromUtf8(log.readAll());
        EXPECT_TRUE(logged.contains(QStringLiteral("The statistics server %1/ asked to try again later: waiting 2 s, until ")
                                        .arg(busy.Url())))
            << logged.toStdString();

        // The wait is over two seconds after the answer; then the documents go.
        ASSERT_TRUE(WaitUntil([&] {
            return RetryAfterMarker::RemainingMs(first.cacheFolder, QDateTime::currentMSecsSinceEpoch()) == 0;
        }));
        ExpectWaitingEventsDelivered(QStringLiteral("after-%1.sqlite").arg(QString::fromLatin1(faults).section('=', 0, 0)),
                                     5);
    }
}

TEST_F(EndToEndTest, ACollectorTakesOnlyTheKeysItAcceptsAndCountsTheOthers)
{
    // Our key is not on its list: the sender's settings request gets 403, nothing is stored,
    // the documents stay, and the report counts the refusal under our key.
    CollectorProcess refusing(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    QStringList arguments = ServeArguments(DbPath("refusing.sqlite"), 0);
    arguments << QStringLiteral("--accept-keys") << QStringLiteral("other-product,another");
    ASSERT_TRUE(refusing.Start(arguments));
    const HostRun first = RunHost(refusing.Url(), 5);
    ASSERT_TRUE(WaitUntil([&] { return !QFileInfo::exists(first.cacheFolder + "/NorvexStatistics.run.lock"); }));
    EXPECT_TRUE(refusing.Stop()) << refusing.Errors().toStdString();
    EXPECT_TRUE(refusing.Errors().contains(
        QStringLiteral("POST /get_settings.php -> 403 product key \"e2e-key\" is not accepted by this server")))
        << refusing.Errors().toStdString();
    EXPECT_EQ(DocumentsIn(first.cacheFolder), 5);
    {
        EventStore store;
        ASSERT_TRUE(store.Open(DbPath("refusing.sqlite"), EventStore::OpenMode::ExistingOnly));
        std::vector<RefusedKeyCount> refusals;
        ASSERT_TRUE(store.ReadRefusals(refusals));
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].productKey, QStringLiteral("e2e-key"));
        EXPECT_GE(refusals[0].settingsRequests, 1);
        EXPECT_EQ(refusals[0].packages, 0);
        StoreTotals totals;
        ASSERT_TRUE(store.ReadTotals(totals));
        EXPECT_EQ(totals.settingsRequests, 0);
        EXPECT_EQ(totals.packages, 0);
    }
    const QString report = RunFailing(QStringLiteral(NORVEX_COLLECTOR_PROGRAM),
                                      {QStringLiteral("report"), QStringLiteral("--db"), DbPath("refusing.sqlite")}, 0);
    EXPECT_TRUE(report.contains(QStringLiteral("Refused requests (product key not accepted)"))) << report.toStdString();

    // Listed in a file, the key is taken.
    const QString keys = m_home.filePath(QStringLiteral("keys.txt"));
    QFile file(keys);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# the products this server takes\nother-product\n  e2e-key  \n");
    file.close();
    ExpectWaitingEventsDelivered(QStringLiteral("accepting.sqlite"), 5, {QStringLiteral("--accept-keys-file"), keys});
}

TEST_F(EndToEndTest, WithoutAServerDocumentsWaitForALaterRun)
{
    const RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(refusing.Port());

    const HostRun first = RunHost(nowhere, 4);
    EXPECT_EQ(DocumentsIn(first.cacheFolder), 4);
    ExpectWaitingEventsDelivered(QStringLiteral("collector.sqlite"), 4);
}

TEST_F(EndToEndTest, LazyModeDeliversInPackagesBelowTheSizeLimit)
{
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start(ServeArguments(DbPath("collector.sqlite"), 0)));
    const HostRun run = RunHost(collector.Url(), 250, "LAZY");

    EventStore store;
    ASSERT_TRUE(store.Open(DbPath("collector.sqlite"), EventStore::OpenMode::ExistingOnly));
    ExpectNumberedEvents(AwaitDelivery(store, run.cacheFolder, 250), 250);

    std::vector<StoredPackage> packages;
    ASSERT_TRUE(store.ReadPackages(packages));
    // 250 documents of this size do not fit in one package.
    EXPECT_GE(packages.size(), 2u);
    qint64 events = 0;
    for (const StoredPackage& package : packages) {
        EXPECT_GT(package.documentsBytes, 0);
        EXPECT_LT(package.documentsBytes, 50176);
        events += package.eventCount;
    }
    EXPECT_EQ(events, 250);
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

struct StreamCase
{
    const char* mode;
    int perSecond;
};

void PrintTo(const StreamCase& stream, std::ostream* out)
{
    *out << stream.mode << " at " << stream.perSecond << " events/s";
}

class SteadyStreamTest : public EndToEndTest, public ::testing::WithParamInterface<StreamCase>
{
};

// A host used steadily for more than two of the launch throttle's bounds (30 s each): its
// documents reach the collector while it runs, through one launch per bound, and the backlog
// stays far below a limit that the stream would pass if nothing were sent until the end.
TEST_P(SteadyStreamTest, DeliversWhileTheHostRunsWithOneLaunchPerBound)
{
    const StreamCase stream = GetParam();
    constexpr int seconds = 70;
    const int events = stream.perSecond * seconds;
    const int limit = stream.perSecond * 50;
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start(ServeArguments(DbPath("collector.sqlite"), 0)));
    EventStore store;
    ASSERT_TRUE(store.Open(DbPath("collector.sqlite"), EventStore::OpenMode::ExistingOnly));

    QProcess host;
    host.setProcessEnvironment(m_environment);
    host.start(QStringLiteral(NORVEX_E2E_HOST),
               {QStringLiteral("--server"), collector.Url(), QStringLiteral("--events"), QString::number(events),
                QStringLiteral("--seconds"), QString::number(seconds), QStringLiteral("--mode"),
                QString::fromLatin1(stream.mode), QStringLiteral("--cache-limit"), QString::number(limit),
                QStringLiteral("--host-log"), QStringLiteral("1")});
    ASSERT_TRUE(host.waitForStarted()) << host.errorString().toStdString();
    QString cacheFolder;
    QStringList lines;
    int mostWaiting = 0;
    qint64 deliveredWhileRunning = -1;
    int launchesWhileRunning = -1;
    int launches = 0;
    const QDeadlineTimer deadline(seconds * 1000 + ProcessTimeoutMs);
    for (bool ended = false; !ended;) {
        ended = host.waitForFinished(200);
        while (host.canReadLine()) {
            const QString line = QString::fromUtf8(host.readLine()).trimmed();
            lines << line;
            if (line.startsWith(QLatin1String("cache-folder=")))
                cacheFolder = line.mid(13);
            // Launched, or left to the sender already at work: either is the throttle's launch.
            if (line == QLatin1String("host-log: Send cached events") || line.endsWith(QLatin1String("none launched")))
                ++launches;
            if (line == QLatin1String("deinitializing")) {
                launchesWhileRunning = launches;
                StoreTotals totals;
                ASSERT_TRUE(store.ReadTotals(totals));
                deliveredWhileRunning = totals.events;
            }
        }
        if (!cacheFolder.isEmpty())
            mostWaiting = std::max(mostWaiting, DocumentsIn(cacheFolder));
        if (!ended && deadline.hasExpired()) {
            host.kill();
            host.waitForFinished();
            FAIL() << "the host did not finish";
        }
    }
    const std::string output = lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(host.exitCode(), 0) << output;
    ASSERT_FALSE(cacheFolder.isEmpty()) << output;

    // The launch after initialising, the one of the first event, then one per bound: at 30 s
    // and at 60 s, give or take the time to the first request folded after a launch. One more
    // only if the host stalled for a full quiet period of the throttle.
    EXPECT_GE(launchesWhileRunning, 4) << output;
    EXPECT_LE(launchesWhileRunning, 5) << output;
    EXPECT_GE(deliveredWhileRunning, stream.perSecond * 30) << output;
    EXPECT_LT(mostWaiting, limit);
    const QString senderLog = QFileInfo(cacheFolder).path() + QStringLiteral("/NorvexStatistics.log");
    QFile log(senderLog);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << senderLog.toStdString();
    const QByteArray logText = log.readAll();
    for (const std::string& text : {output, logText.toStdString()})
        EXPECT_EQ(text.find("more than its limit of"), std::string::npos) << text;

    ExpectNumberedEvents(AwaitDelivery(store, cacheFolder, static_cast<std::size_t>(events)), events);
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

// Instant mode asks for a launch with every event; lazy mode at this pace with nearly every
// one, since a hundred documents wait again a moment after each launch.
INSTANTIATE_TEST_SUITE_P(Modes, SteadyStreamTest,
                         ::testing::Values(StreamCase{"INSTANT", 4}, StreamCase{"LAZY", 40}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::string(info.param.mode) + "_" + std::to_string(info.param.perSecond) + "PerSecond";
                         });

#ifdef NORVEX_DEMO_PROGRAM
TEST_F(EndToEndTest, TheDemoReportsWhatTheCollectorReceived)
{
    CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
    ASSERT_TRUE(collector.Start(ServeArguments(DbPath("collector.sqlite"), 0)));
    const HostRun run = Run(QStringLiteral(NORVEX_DEMO_PROGRAM),
                            {QStringLiteral("--server"), collector.Url(), QStringLiteral("--events"),
                             QStringLiteral("5"), QStringLiteral("--quiet")});
    EXPECT_TRUE(run.output.contains(QLatin1String("tracked 7 events"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QLatin1String("the cache folder is empty"))) << run.output.toStdString();

    EventStore store;
    ASSERT_TRUE(store.Open(DbPath("collector.sqlite"), EventStore::OpenMode::ExistingOnly));
    std::vector<NameCount> counts;
    ASSERT_TRUE(store.ReadCountsByName(counts));
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[0].name, QStringLiteral("DemoAction"));
    EXPECT_EQ(counts[0].count, 5);
    EXPECT_EQ(counts[1].name, QStringLiteral("AppException"));
    EXPECT_EQ(counts[1].count, 1);
    EXPECT_EQ(counts[2].name, QStringLiteral("AppStart"));
    EXPECT_EQ(counts[2].count, 1);
    EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
}

// When nothing can be delivered the demo says why, in the library's and the sender's words;
// an address it cannot use reaches nobody, not even a server listening where it points.
TEST_F(EndToEndTest, TheDemoSaysWhyNothingWasDelivered)
{
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(listening.serverPort());
    const RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    const QString closed = QString::number(refusing.Port());
    const struct
    {
        QString server;
        QString says;
        QString proxy; // http_proxy
    } cases[] = {
        {QStringLiteral("http://user:secret@127.0.0.1:") + port + QStringLiteral("/"),
         QStringLiteral("no sender was started: Unusable setting NXSM_SERVER_URL=http://user:***@127.0.0.1:") + port
             + QStringLiteral("/: user information is not allowed"), QString()},
        {QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/stats?x=1"),
         QStringLiteral("no sender was started: Unusable setting NXSM_SERVER_URL=http://127.0.0.1:") + port
             + QStringLiteral("/stats?x=1: a query is not allowed"), QString()},
        {QStringLiteral("http://127.0.0.1:") + closed + QStringLiteral("/stats/"),
         QStringLiteral("the sender said \"Settings request failed: http://127.0.0.1:") + closed
             + QStringLiteral("/stats/: Connection refused\""), QString()},
        {QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/"),
         QStringLiteral("no sender was started: Events are stored but not sent until the proxy is usable: http_proxy"
                        " names a socks5:// proxy"),
         QStringLiteral("socks5://user:secret@127.0.0.1:1080")},
    };
    for (const auto& c : cases) {
        m_environment.insert(QStringLiteral("http_proxy"), c.proxy);
        // Events left behind are a failed run, whatever the reason.
        const QString said = RunFailing(QStringLiteral(NORVEX_DEMO_PROGRAM),
                                        {QStringLiteral("--server"), c.server, QStringLiteral("--events"),
                                         QStringLiteral("1"), QStringLiteral("--quiet")},
                                        1);
        EXPECT_TRUE(said.contains(QLatin1String("documents are still waiting in "))) << said.toStdString();
        EXPECT_TRUE(said.contains(c.says)) << said.toStdString();
        EXPECT_FALSE(said.contains(QLatin1String("secret"))) << said.toStdString();
        // Named as the library names it, so its lines and the demo's read alike.
        if (c.server.contains(QLatin1Char('@'))) {
            EXPECT_TRUE(said.contains(QLatin1String(" to http://user:***@127.0.0.1:"))) << said.toStdString();
        }
    }
    EXPECT_FALSE(listening.waitForNewConnection(0));
    EXPECT_FALSE(listening.hasPendingConnections());
}

// A --server the demo refuses is named back without its password, as the library names it.
TEST_F(EndToEndTest, TheDemoRefusesAnAddressWithoutShowingItsPassword)
{
    const struct
    {
        QString server;
        QString shown;
    } cases[] = {
        {QStringLiteral("ftp://user:secret@127.0.0.1/"), QStringLiteral("not ftp://user:***@127.0.0.1/")},
        {QStringLiteral("http://user:secret@[::1/"), QStringLiteral("not http://***@[::1/")},
    };
    for (const auto& c : cases) {
        const QString said = RunFailing(QStringLiteral(NORVEX_DEMO_PROGRAM), {QStringLiteral("--server"), c.server}, 2);
        EXPECT_TRUE(said.contains(c.shown)) << said.toStdString();
        EXPECT_FALSE(said.contains(QLatin1String("secret"))) << said.toStdString();
    }
}

// A mistyped option is named as unknown, not as one that lacks its value.
TEST_F(EndToEndTest, TheDemoNamesWhatItCannotReadOnItsCommandLine)
{
    const struct
    {
        QStringList arguments;
        QString said;
    } cases[] = {
        {{QStringLiteral("--qiet")}, QStringLiteral("norvex-demo: unknown option --qiet\n")},
        {{QStringLiteral("--quiet"), QStringLiteral("--evnts"), QStringLiteral("5")},
         QStringLiteral("norvex-demo: unknown option --evnts\n")},
        {{QStringLiteral("--events")}, QStringLiteral("norvex-demo: --events needs a value\n")},
        {{QStringLiteral("stray")}, QStringLiteral("norvex-demo: unexpected argument stray\n")},
    };
    for (const auto& c : cases) {
        const QString said = RunFailing(QStringLiteral(NORVEX_DEMO_PROGRAM), c.arguments, 2);
        EXPECT_TRUE(said.startsWith(c.said)) << said.toStdString();
    }
}

// A cache folder that cannot be written to stores nothing, and the demo does not claim a delivery.
TEST_F(EndToEndTest, TheDemoSaysNothingWasStoredWhenTheCacheFolderIsBlocked)
{
    const QString folder = m_home.filePath(QStringLiteral(".cache/Norvex/norvex-demo/norvex-demo/1.2.0.0"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString said = RunFailing(QStringLiteral(NORVEX_DEMO_PROGRAM),
                                    {QStringLiteral("--server"), QStringLiteral("http://127.0.0.1:1/"),
                                     QStringLiteral("--events"), QStringLiteral("1"), QStringLiteral("--quiet")},
                                    1);
    EXPECT_TRUE(said.contains(QLatin1String("norvex-demo: the tracker refused 3 events"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String("norvex-demo: nothing was stored, so nothing went to the server")))
        << said.toStdString();
    EXPECT_FALSE(said.contains(QLatin1String("every document went to the server"))) << said.toStdString();
}

// Without consent the demo says what happened: nothing sent, and stored only while pending.
TEST_F(EndToEndTest, TheDemoSaysWhatHappenedWithoutConsent)
{
    struct Case
    {
        const char* consent;
        const char* database;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"pending", "pending.sqlite",
         {"norvex-demo: tracked 3 events (1 AppStart, 1 DemoAction, 1 AppException) for norvex-demo 1.2.0.0;"
          " consent is pending, so nothing was sent to ",
          "norvex-demo: 3 documents wait in "}},
        {"revoked", "revoked.sqlite",
         {"norvex-demo: consent is revoked: the tracker refused 3 events (1 AppStart, 1 DemoAction, 1 AppException)"
          " for norvex-demo 1.2.0.0; nothing was stored and nothing was sent to "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.consent);
        CollectorProcess collector(QStringLiteral(NORVEX_COLLECTOR_PROGRAM));
        ASSERT_TRUE(collector.Start(ServeArguments(DbPath(c.database), 0)));
        const HostRun run = Run(QStringLiteral(NORVEX_DEMO_PROGRAM),
                                {QStringLiteral("--server"), collector.Url(), QStringLiteral("--events"),
                                 QStringLiteral("1"), QStringLiteral("--consent"), QString::fromLatin1(c.consent),
                                 QStringLiteral("--quiet")});
        const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), static_cast<int>(c.lines.size())) << run.output.toStdString();
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(lines[static_cast<int>(i)].startsWith(QString::fromUtf8(c.lines[i]))) << run.output.toStdString();
        EXPECT_FALSE(run.output.contains(QLatin1String("went to the server"))) << run.output.toStdString();
        EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
        EXPECT_TRUE(collector.Errors().contains(QLatin1String("stopped; stored 0 packages with 0 events")))
            << collector.Errors().toStdString();
    }
}
#endif

} // namespace
