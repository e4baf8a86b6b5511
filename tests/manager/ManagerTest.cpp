/*
 * Runs the statistics manager against a cache folder and a stub sender program, and checks the
 * stored documents, the log lines and the stub's recorded runs. The fixture creates the stub
 * before a test initialises the manager, and frees the manager while the stub still exists. A
 * launch requested by tracking an event waits for the event loop of the initialising thread, so
 * tests have to run that loop before they judge it, whereas SendEvents tries to start the sender
 * before it returns. Two plain tests exercise the launch helper and the failure counter without a
 * manager.
 */
#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/RepeatedFailure_p.h"
#include "Tracking/NorvexTracker/Tracker/SenderLaunch_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"
#include "manager/GlogCapture.h"
#include "manager/ManagerTestSupport.h"
#include "manager/RecordingLoggerFactory.h"
#include "manager/SenderStub.h"
#include "support/FakeHttpServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

using namespace Norvex::Tracking;
using namespace ManagerTestSupport;
using Manager = NorvexSoftwareStatisticsManager;
using Params = NorvexSoftwareStatisticsInitParams;

namespace {

class ManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Made for each test in its own temporary folder, so recorded runs do not carry over from
        // one test to the next.
        m_stub = std::make_unique<SenderStub>(m_dir.path());
    }

    void TearDown() override
    {
        // The manager goes first, while the stub and the temporary folder still exist. What is
        // still queued for this thread then gets its turn before the fixture's members are
        // destroyed.
        Manager::FreeInstance();
        QCoreApplication::processEvents();
    }

    // Lazy is the default so that a few tracked events cause no launch a test did not ask for. The
    // two user ids differ in length, which lets a test tell which one was used: HUID carries the
    // 40-digit one.
    static Params MakeParams(Params::SendMode mode = Params::Lazy)
    {
        Params params;
        params.productKey = TestProductKey();
        params.productName = QStringLiteral("Editor");
        params.moduleName = QStringLiteral("Export");
        params.productVendor = QString(); // an empty field keeps its place on the command line
        params.productVersion = QStringLiteral("2.1.0.0");
        params.productPackage = QStringLiteral("DEFAULT");
        params.userIdMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");
        params.userIdSha1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        params.sendMode = mode;
        return params;
    }

    // The port stands both in the host text and in its own field, because the sender receives the
    // two as separate arguments.
    static NorvexProxySettings MakeProxy()
    {
        NorvexProxySettings proxy;
        proxy.scheme = QStringLiteral("https");
        proxy.host = QStringLiteral("stats.example:8443");
        proxy.reservedFlag = false;
        proxy.port = 8443;
        return proxy;
    }

    // The key and version must match those in MakeParams; otherwise the tests would look into a
    // folder the manager does not use.
    static QString Folder() { return CacheFolder(TestProductKey(), QStringLiteral("2.1.0.0")); }

    // Declared before m_stub and therefore destroyed after it, so the folder outlives the stub
    // made in it.
    QTemporaryDir m_dir;
    std::unique_ptr<SenderStub> m_stub;
    std::shared_ptr<RecordingLogger> m_logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingLoggerFactory> m_factory = std::make_shared<RecordingLoggerFactory>(m_logger);
};

// The parameters are set before tracking, as a host would set them. The caller keeps a shared
// pointer and can read afterwards what the manager stamped on the event.
QSharedPointer<TraceableEvent> MakeEvent(const QString& name, const QDateTime& time,
                                         const QMap<QString, QString>& parameters = {})
{
    QSharedPointer<TraceableEvent> event(new TraceableEvent(name, time));
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it)
        event->SetParameter(it.key(), it.value());
    return event;
}

TEST_F(ManagerTest, StampsStoresAndLogsEveryEvent)
{
    Manager* manager = Manager::Initialize(MakeParams(), MakeProxy(), m_factory);
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(m_factory->Requests().size(), 1u);
    EXPECT_EQ(m_factory->Requests()[0].name, "app.tracking.manager");
    EXPECT_EQ(m_factory->Requests()[0].level, 2);

    // The 123 milliseconds are there to be dropped: the expected stamp ends at 07:08:09 and names
    // no time zone.
    const QDateTime firstTime(QDate(2024, 5, 6), QTime(7, 8, 9, 123), Qt::LocalTime);
    // The host's values of stamped names give way to the manager's.
    const auto first = MakeEvent(QStringLiteral("First"), firstTime,
                                 {{QStringLiteral("HUID"), QStringLiteral("host")},
                                  {QStringLiteral("DATE_TIME"), QStringLiteral("host")},
                                  {QStringLiteral("PREVIOUS_EVENT"), QStringLiteral("host")},
                                  {QStringLiteral("format"), QString::fromUtf8("mp4 \xC3\xA9")}});
    manager->TrackCustomEvent(first);
    // One second later than the first, so its stamp must read 07:08:10. That shows the stamp comes
    // from the event's own time and not from the moment of tracking.
    manager->TrackCustomEvent(MakeEvent(QStringLiteral("Second"), firstTime.addSecs(1)));

    const QMap<QString, QString> expectedFirst{
        {QStringLiteral("DATE_TIME"), QStringLiteral("2024-05-06T07:08:09")},
        {QStringLiteral("HUID"), QStringLiteral("0123456789abcdef0123456789abcdef01234567")},
        {QStringLiteral("MODULE_NAME"), QStringLiteral("Export")},
        {QStringLiteral("PREVIOUS_EVENT"), QString()},
        {QStringLiteral("PRODUCT_NAME"), QStringLiteral("Editor")},
        {QStringLiteral("PRODUCT_VERSION"), QStringLiteral("2.1.0.0")},
        {QStringLiteral("format"), QString::fromUtf8("mp4 \xC3\xA9")}};
    // The caller's event shows the stamps too: it is shared.
    EXPECT_EQ(first->GetParameters(), expectedFirst);

    const auto documents = Documents(Folder());
    ASSERT_EQ(documents.size(), 2);
    const TraceableEvent* storedFirst = FindEvent(documents, QStringLiteral("First"));
    const TraceableEvent* storedSecond = FindEvent(documents, QStringLiteral("Second"));
    // Asserted before the pointers are used, since a missing event would otherwise crash the whole
    // test program.
    ASSERT_TRUE(storedFirst && storedSecond);
    EXPECT_EQ(storedFirst->GetParameters(), expectedFirst);
    // The chain is formed by the manager: the second event names the first, while the first has an
    // empty PREVIOUS_EVENT.
    EXPECT_EQ(storedSecond->GetParameters().value(QStringLiteral("PREVIOUS_EVENT")), QStringLiteral("First"));
    EXPECT_EQ(storedSecond->GetParameters().value(QStringLiteral("DATE_TIME")),
              QStringLiteral("2024-05-06T07:08:10"));

    const auto lines = m_logger->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 2);
    // The parameters appear in the order of the map's keys, which puts lower-case format after the
    // upper-case names. An empty value keeps its name, as in PREVIOUS_EVENT= followed by the
    // comma.
    EXPECT_EQ(lines[0].message,
              "Add event to cache First[DATE_TIME=2024-05-06T07:08:09, "
              "HUID=0123456789abcdef0123456789abcdef01234567, MODULE_NAME=Export, PREVIOUS_EVENT=, "
              "PRODUCT_NAME=Editor, PRODUCT_VERSION=2.1.0.0, format=mp4 \xC3\xA9]");
    EXPECT_EQ(lines[0].where.function, "Norvex::Tracking::NorvexSoftwareStatisticsManager::TrackCustomEvent");
    EXPECT_NE(lines[0].where.file.find("NorvexSoftwareStatisticsManager.cpp"), std::string::npos);
    EXPECT_GT(lines[0].where.line, 0);
    EXPECT_NE(lines[1].message.find("PREVIOUS_EVENT=First, "), std::string::npos);

    // Lazy mode with two documents: no launch was asked for.
    RunEventLoopFor(300);
    EXPECT_TRUE(m_stub->Starts().isEmpty());
}

TEST_F(ManagerTest, PassesTheTwelveArgumentsToTheSenderProgram)
{
    Manager* manager = Manager::Initialize(MakeParams(Params::Instant), MakeProxy(), m_factory);
    // Waiting lets the start be read right away, without running the event loop. The single start
    // also shows that initialising in Instant mode launches nothing by itself.
    manager->SendEvents(Params::Wait);

    const auto starts = m_stub->Starts();
    ASSERT_EQ(starts.size(), 1);
    // No module name and no send mode; the empty vendor keeps its place.
    const QStringList expected{TestProductKey(),
                               QStringLiteral("Editor"),
                               QString(),
                               QStringLiteral("2.1.0.0"),
                               QStringLiteral("DEFAULT"),
                               QStringLiteral("0123456789abcdef0123456789abcdef"),
                               QStringLiteral("0123456789abcdef0123456789abcdef01234567"),
                               QStringLiteral("https"),
                               QStringLiteral("stats.example:8443"),
                               QStringLiteral("0"),
                               QStringLiteral("8443"),
                               Folder()};
    EXPECT_EQ(starts[0].arguments, expected);
}

// One way for a launch to end and the log line expected for it. With Wait the line depends on the
// exit, with NoWait only on whether the program started.
struct LaunchCase
{
    const char* name;
    Params::WaitForSend wait;
    const char* exit; // stub exit code, "crash", or nullptr for no program at all
    const char* logged;
};

// Test names show the case, not its bytes.
void PrintTo(const LaunchCase& c, std::ostream* os)
{
    *os << c.name;
}

class SendEventsOutcome : public ManagerTest, public ::testing::WithParamInterface<LaunchCase>
{
};

TEST_P(SendEventsOutcome, IsLoggedAsTheProgramEnded)
{
    const LaunchCase& c = GetParam();
    if (c.exit)
        m_stub->SetExit(QString::fromLatin1(c.exit));
    else
        m_stub->Unregister();

    Manager::Initialize(MakeParams(), MakeProxy(), m_factory)->SendEvents(c.wait);

    const auto lines = m_logger->Lines();
    // A single line for each SendEvents, whatever the outcome.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].message, c.logged);
    EXPECT_EQ(lines[0].where.function, "Norvex::Tracking::NorvexSoftwareStatisticsManager::SendEvents");
    if (!c.exit) {
        // Leaves time for a late start to show up before the test concludes that there was none.
        RunEventLoopFor(200);
        EXPECT_TRUE(m_stub->Runs().isEmpty());
    } else if (c.wait == Params::Wait) {
        // Waiting means the program has run to its end by the time SendEvents returns.
        EXPECT_EQ(m_stub->Ends().size(), 1);
    } else {
        // SendEvents has returned while the program may still be running, so its end is awaited
        // here, before the fixture removes the stub.
        EXPECT_TRUE(m_stub->WaitForEnds(1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendEventsOutcome,
    ::testing::Values(LaunchCase{"WaitExit0", Params::Wait, "0", "Send cached events"},
                      LaunchCase{"WaitExit1", Params::Wait, "1", "Fail send cached events!"},
                      LaunchCase{"WaitCrash", Params::Wait, "crash", "Fail send cached events!"},
                      LaunchCase{"WaitNoProgram", Params::Wait, nullptr, "Fail send cached events!"},
                      // Detached: starting is all that is observed.
                      LaunchCase{"NoWaitExit1", Params::NoWait, "1", "Send cached events"},
                      LaunchCase{"NoWaitNoProgram", Params::NoWait, nullptr, "Fail send cached events!"}),
    [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

// Whether this process has a child, running or ended: a launch must leave none behind.
bool HasChildren()
{
    int status = 0;
    // With WNOHANG, waitpid gives 0 for a running child and the process id for an ended one, which
    // it also reaps. Only -1 with ECHILD means there is no child, so every other answer counts as
    // having one.
    return !(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
}

TEST_F(ManagerTest, SenderGetsTheNullDeviceAndNoOtherDescriptorAndIsNotOurChild)
{
    // A descriptor the host opened without close-on-exec, as a launcher's pipe may be.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    for (const Params::WaitForSend wait : {Params::Wait, Params::NoWait}) {
        SCOPED_TRACE(wait == Params::Wait ? "Wait" : "NoWait");
        // The ends add up over both rounds, so each round waits for one more than it found: the
        // first for 1, the second for 2.
        const int before = m_stub->Ends().size();
        Manager::Initialize(MakeParams(), MakeProxy(), m_factory)->SendEvents(wait);
        ASSERT_TRUE(m_stub->WaitForEnds(before + 1));
        // The list is compared whole, so an inherited end of the pipe would show up as an extra
        // entry and fail the test.
        EXPECT_EQ(m_stub->Starts().last().descriptors,
                  (QStringList{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));
        EXPECT_FALSE(HasChildren());
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST(SenderLaunchRun, TellsStartsEndsAndFailuresApart)
{
    QTemporaryDir dir;
    // A valid script, but QFile creates it without execute permission, so the start itself has to
    // fail.
    const QString plainFile = dir.filePath("not-a-program");
    QFile file(plainFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexit 0\n");
    file.close();

    using Result = SenderLaunch::Result;
    // A negative waitMs means detached: Run reports only whether the program started. exitCode is
    // -1 unless the program exited by itself within the wait.
    struct Case
    {
        const char* name;
        QString program;
        QStringList arguments;
        int waitMs;
        Result result;
        int exitCode;
    };
    // The shell that kills itself ends by a signal and so has no exit code. The last program
    // sleeps for 1000 ms against a wait of 100 ms, so Run has to return while it is alive.
    const Case cases[] = {
        {"missing program", dir.filePath("missing"), {}, 1000, Result::NotStarted, -1},
        {"missing program, detached", dir.filePath("missing"), {}, -1, Result::NotStarted, -1},
        {"not executable", plainFile, {}, 1000, Result::NotStarted, -1},
        {"exit code", "/bin/sh", {"-c", "exit 3"}, 5000, Result::Exited, 3},
        {"killed", "/bin/sh", {"-c", "kill -9 $$"}, 5000, Result::Crashed, -1},
        {"detached", "/bin/sh", {"-c", "exit 0"}, -1, Result::Started, -1},
        {"still running", "/bin/sh", {"-c", "sleep 1"}, 100, Result::StillRunning, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SenderLaunch::Outcome outcome = SenderLaunch::Run(c.program, c.arguments, c.waitMs);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        // Also holds for the program that is still sleeping, which shows that it runs apart from
        // this process and does not merely get reaped.
        EXPECT_FALSE(HasChildren());
    }
}

TEST_F(ManagerTest, WaitEndsAtTheDeadlineAndTheSenderGoesOnByItself)
{
    // The margin past the deadline tells a wait that was cut off from one that lasted to the
    // program's end. For a deadline of 5000 ms the stub sleeps 6500 ms, and SendEvents has to
    // return between 4950 and 6000 ms.
    m_stub->SetSleepMs(SenderLaunch::WaitDeadlineMs + 1500);
    Manager* manager = Manager::Initialize(MakeParams(), MakeProxy(), m_factory);
    QElapsedTimer clock;
    clock.start();
    manager->SendEvents(Params::Wait);
    const qint64 waited = clock.elapsed();

    EXPECT_GE(waited, SenderLaunch::WaitDeadlineMs - 50);
    EXPECT_LT(waited, SenderLaunch::WaitDeadlineMs + 1000);
    const auto lines = m_logger->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].message, "Stopped waiting for the sender after 5 s; it goes on delivering by itself");
    // Checked while the stub should still be asleep; an end recorded by now would mean the
    // deadline played no part.
    EXPECT_TRUE(m_stub->Ends().isEmpty());
    // Not killed: it ends in its own time, and nobody has to reap it.
    EXPECT_TRUE(m_stub->WaitForEnds(1, 10000));
    EXPECT_FALSE(HasChildren());
}

// The three ways to go without log output: no factory at all, a factory that hands out no logger,
// and a logger that is disabled. The enabled flag matters only where the logger reaches the
// manager.
struct QuietCase
{
    const char* name;
    bool factory;
    bool logger;
    bool enabled;
};

// Test names show the case, not its bytes.
void PrintTo(const QuietCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuietLogger : public ManagerTest, public ::testing::WithParamInterface<QuietCase>
{
};

TEST_P(QuietLogger, WritesNothingAndChangesNothingElse)
{
    const QuietCase& c = GetParam();
    // Made in every case, even where the manager does not get it, so that the check for no lines
    // reads the same for all of them.
    auto logger = std::make_shared<RecordingLogger>(c.enabled);
    std::shared_ptr<Norvex::App::ILoggerFactory> factory;
    if (c.factory)
        factory = std::make_shared<RecordingLoggerFactory>(c.logger ? logger : nullptr);

    Manager* manager = Manager::Initialize(MakeParams(Params::Instant), MakeProxy(), factory);
    manager->TrackCustomEvent(MakeEvent(QStringLiteral("One"), QDateTime::currentDateTime()));
    manager->SendEvents(Params::Wait);

    EXPECT_TRUE(logger->Lines().empty());
    // The event is stored as usual: the lack of a log must not stop the tracking.
    EXPECT_EQ(Documents(Folder()).size(), 1);
    // The instant launch and the waited one.
    EXPECT_TRUE(m_stub->WaitForStarts(2));
}

INSTANTIATE_TEST_SUITE_P(Cases, QuietLogger,
                         ::testing::Values(QuietCase{"NoFactory", false, false, true},
                                           QuietCase{"FactoryWithoutLogger", true, false, true},
                                           QuietCase{"DisabledLogger", true, true, false}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

// Writes a minimal document straight into the folder, past the manager, so it causes no launch
// request. It returns void because ASSERT_TRUE needs that; a failed open leaves only this
// function, and the calling test goes on.
void WriteDocument(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<event name=\"Old\"/>");
}

TEST_F(ManagerTest, LazyModeLaunchesAtTheHundredthUnlockedDocument)
{
    // The count runs up to the limit exactly: 98 documents and E99 make 99, which must not launch,
    // and E100 makes 100, which must. Were the five locked ones counted, E99 would already see
    // 104.
    Manager* manager = Manager::Initialize(MakeParams(Params::Lazy), MakeProxy(), m_factory);
    for (int i = 0; i < 98; ++i)
        WriteDocument(Folder() + QStringLiteral("/waiting-%1.xml").arg(i));
    // Locked documents do not count; with them the folder would be over 100 already.
    for (int i = 0; i < 5; ++i) {
        // A document counts as locked when a file with the same path plus .lock lies beside it.
        const QString path = Folder() + QStringLiteral("/locked-%1.xml").arg(i);
        WriteDocument(path);
        WriteDocument(path + QStringLiteral(".lock"));
    }

    manager->TrackCustomEvent(MakeEvent(QStringLiteral("E99"), QDateTime::currentDateTime()));
    // The loop has to run here, since a wrongly requested launch could not start without it and
    // the check would pass for no reason.
    RunEventLoopFor(1500);
    EXPECT_TRUE(m_stub->Starts().isEmpty()) << "launched at 99 unlocked documents";

    manager->TrackCustomEvent(MakeEvent(QStringLiteral("E100"), QDateTime::currentDateTime()));
    ASSERT_TRUE(m_stub->WaitForStarts(1));
    // Index 11 is the last of the twelve arguments. value gives an empty string for a shorter
    // list, so the comparison fails without an out-of-range access.
    EXPECT_EQ(m_stub->Starts()[0].arguments.value(11), Folder());
}

// The manager judges consent under its own lock: a caller that looked before a revocation on
// another thread must not have its event stored after the purge, to be sent once consent
// comes back.
TEST_F(ManagerTest, StoresNothingOnceConsentIsRevoked)
{
    // Instant mode is the strict choice here: a stored event normally asks for a launch at once,
    // so the missing start at the end is due to consent alone.
    Manager* manager = Manager::Initialize(MakeParams(Params::Instant), MakeProxy(), m_factory);
    manager->SetConsent(TrackingConsent::Pending);
    // While consent is pending the event is accepted and stored but not sent.
    EXPECT_TRUE(manager->TrackCustomEvent(MakeEvent(QStringLiteral("Waits"), QDateTime::currentDateTime())));
    EXPECT_EQ(Documents(Folder()).size(), 1);

    manager->SetConsent(TrackingConsent::Revoked);
    // Revoking has two effects, both checked: the waiting document is deleted, and a new event is
    // refused with false.
    EXPECT_FALSE(manager->TrackCustomEvent(MakeEvent(QStringLiteral("Refused"), QDateTime::currentDateTime())));
    EXPECT_TRUE(Documents(Folder()).isEmpty());
    RunEventLoopFor(300);
    EXPECT_TRUE(m_stub->Starts().isEmpty());
}

TEST_F(ManagerTest, LostDocumentsAreToldOnceAndCountedWhenStoringWorksAgain)
{
    Manager* manager = Manager::Initialize(MakeParams(), MakeProxy(), m_factory);
    ASSERT_NE(manager, nullptr);
    const QString dump = m_dir.filePath(QStringLiteral("dump-folder"));
    manager->SetDumpFilePath(dump);
    ASSERT_TRUE(QDir().mkpath(dump)); // a folder where the dump file should be
    ASSERT_TRUE(QDir(Folder()).removeRecursively());
    // A plain file now takes the folder's place, so creating a document below it fails with Not a
    // directory. Like the folder at the dump path, this obstacle does not rest on file
    // permissions, so it works for root too. The temporary QFile closes at the end of the
    // statement and leaves the file behind.
    ASSERT_TRUE(QFile(Folder()).open(QIODevice::WriteOnly));

    // Made after the set-up, so only lines from here on are compared.
    const GlogCapture glog;
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(manager->TrackCustomEvent(MakeEvent(QStringLiteral("E%1").arg(i), QDateTime::currentDateTime())));
    // Only E0 is named and the count is 1, because the three failures after it are counted
    // silently. They show up in the total of 4 once storing works again.
    const std::string storeError = "Cannot store event E0, cannot write its document into " + Folder().toStdString()
        + ": Not a directory (events dropped so far: 1)";
    const std::string dumpError = "Cannot copy event E0 to the dump file, cannot append its document to "
        + dump.toStdString() + ": Is a directory (dump copies missed so far: 1)";
    // Once per spell on both channels; no "Add event to cache" for events that are not there.
    EXPECT_EQ(m_logger->Messages(), (std::vector<std::string>{storeError, dumpError}));
    EXPECT_EQ(glog.Messages(google::GLOG_ERROR), (std::vector<std::string>{storeError, dumpError}));
    for (const auto& line : m_logger->Lines())
        EXPECT_EQ(line.level, 2);

    // Both obstacles go before the next event, so that one event ends both spells.
    ASSERT_TRUE(QFile::remove(Folder()));
    ASSERT_TRUE(QDir(dump).removeRecursively());
    EXPECT_TRUE(manager->TrackCustomEvent(MakeEvent(QStringLiteral("Back"), QDateTime::currentDateTime())));
    const std::vector<std::string> messages = m_logger->Messages();
    // Two failure lines, two recovery lines and the usual line for the stored event. The
    // recoveries come first, as the next checks require.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[2], "Storing events works again; events dropped meanwhile: 4");
    EXPECT_EQ(messages[3], "Copying events to the dump file works again; copies missed meanwhile: 4");
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(messages[4].rfind("Add event to cache Back[", 0), 0u) << messages[4];
    EXPECT_EQ(Documents(Folder()).size(), 1);
    // The dump file is as long as the one stored document, so it holds the copy of Back alone:
    // missed copies are not made up for.
    EXPECT_EQ(QFileInfo(dump).size(), QFileInfo(DocumentPaths(Folder()).value(0)).size());
}

// A failure that goes on is told again once per interval; a new spell starts afresh.
TEST(RepeatedFailure, TellsOncePerIntervalAndCountsTheSpell)
{
    using Clock = RepeatedFailure::Clock;
    RepeatedFailure failure(std::chrono::seconds(10));
    // The test passes the time in itself, so it covers 20 seconds without sleeping.
    const Clock::time_point start = Clock::now();
    // The interval runs from the last failure that was told. After 0 the next one told is 10000,
    // not 9999; 15000 is only 5000 ms later and stays silent; 20001 lies 10001 ms after 10000 and
    // is told.
    const struct
    {
        int atMs;
        bool told;
    } steps[] = {{0, true}, {1, false}, {9999, false}, {10000, true}, {15000, false}, {20001, true}};
    for (const auto& step : steps)
        EXPECT_EQ(failure.Fail(start + std::chrono::milliseconds(step.atMs)), step.told) << step.atMs;
    EXPECT_EQ(failure.Failed(), 6);
    // All six failures count, told or not. Recover returns that number and clears it, so a second
    // call gives 0.
    EXPECT_EQ(failure.Recover(), 6);
    EXPECT_EQ(failure.Recover(), 0);
    // Only 1 ms after the last failure told, so it is the recovery in between, not the interval,
    // that lets this one through.
    EXPECT_TRUE(failure.Fail(start + std::chrono::milliseconds(20002))) << "a new spell is told at once";
    EXPECT_EQ(failure.Failed(), 1);
}

TEST_F(ManagerTest, BacklogPastTheLimitIsTrimmedAndTold)
{
    // Starts from an empty backlog, so that the documents counted are those of this test.
    ASSERT_TRUE(QDir(Folder()).removeRecursively());
    Params params = MakeParams(Params::Instant);
    params.cacheLimit = 120;
    Manager* manager = Manager::Initialize(params, MakeProxy(), m_factory);
    ASSERT_NE(manager, nullptr);
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(manager->TrackCustomEvent(MakeEvent(QStringLiteral("E"), QDateTime::currentDateTime())));
    // Trimmed on the cache's own thread, and told from there; the tracking goes on meanwhile,
    // so how many a trim finds depends on when it runs, but each leaves the limit.
    std::vector<std::string> limitLines;
    // The trim runs on another thread, so the log is polled for up to 10 seconds. The lines are
    // collected anew at each look, because the list would otherwise hold earlier finds twice.
    ASSERT_TRUE(Norvex::Testing::FakeHttpServer::WaitUntil([&] {
        limitLines.clear();
        for (const std::string& message : m_logger->Messages()) {
            if (message.rfind("Cache folder ", 0) == 0)
                limitLines.push_back(message);
        }
        return !limitLines.empty();
    }, 10000));
    // The path is escaped because characters such as a dot have a meaning of their own in a
    // pattern. The two groups capture how many documents were found and how many were deleted.
    const std::regex told("Cache folder " + QRegularExpression::escape(Folder()).toStdString()
                          + " held ([0-9]+) documents, more than its limit of 120: deleted the ([0-9]+) oldest, which "
                            "were never delivered");
    for (const std::string& line : limitLines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, told)) << line;
        // Whatever number a trim finds, the difference must be the limit: if it finds 200, it has
        // to delete 80.
        EXPECT_EQ(std::stoi(match[1]) - std::stoi(match[2]), 120) << line;
    }
    EXPECT_LE(limitLines.size(), 2u) << "asked for at the 200th event, and merged while it runs";
}

TEST_F(ManagerTest, SingletonIsReplacedAndFreed)
{
    // The instance is shared by the whole process, so this also shows that the test before left
    // none behind.
    EXPECT_EQ(Manager::Instance(), nullptr);
    Manager::FreeInstance(); // nothing to free

    // A null factory is accepted; the manager then works without a log.
    Manager* first = Manager::Initialize(MakeParams(), MakeProxy(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Manager::Instance(), first);
    first->TrackCustomEvent(MakeEvent(QStringLiteral("Before"), QDateTime::currentDateTime()));

    // Initialising again puts a new instance in place of the old one, so first must not be used
    // from here on.
    Manager* second = Manager::Initialize(MakeParams(), MakeProxy(), nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Manager::Instance(), second);
    // A fresh instance starts a fresh chain; the cached document stays.
    const auto event = MakeEvent(QStringLiteral("After"), QDateTime::currentDateTime());
    second->TrackCustomEvent(event);
    // Empty although Before was tracked earlier: the name of the previous event belongs to the
    // instance and is not read back from the cache.
    EXPECT_EQ(event->GetParameters().value(QStringLiteral("PREVIOUS_EVENT")), QString());
    EXPECT_EQ(Documents(Folder()).size(), 2);

    Manager::FreeInstance();
    EXPECT_EQ(Manager::Instance(), nullptr);
    Manager::FreeInstance();
}

// Qt complains (and misbehaves) when a timer is started from a thread other than its own.
class QtWarningCapture
{
public:
    // Qt calls a plain function without an object, so the handler and its state are static. Only
    // one capture may exist at a time, since a second would store Handle as its own predecessor.
    QtWarningCapture() { s_previous = qInstallMessageHandler(&Handle); }
    ~QtWarningCapture() { qInstallMessageHandler(s_previous); }
    static int Count() { return s_count; }

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        // Counts warnings and worse; debug and info messages say nothing about a misused timer.
        if (type != QtDebugMsg && type != QtInfoMsg)
            ++s_count;
        // Passes the message on, so that the test's output still shows it.
        if (s_previous)
            s_previous(type, context, message);
    }
    inline static QtMessageHandler s_previous = nullptr;
    // Atomic, because Qt calls the handler on whichever thread the message comes from.
    inline static std::atomic<int> s_count{0};
};

TEST_F(ManagerTest, RequestsFromOtherThreadsLaunchOnTheInitialisingThread)
{
    // Installed before the manager is made, so warnings from setting it up count too.
    const QtWarningCapture warnings;
    Manager::Initialize(MakeParams(Params::Instant), MakeProxy(), m_factory);

    std::thread worker([] {
        // Held from fetching the instance until the call on it is over, so that another thread
        // that takes the guard cannot free the manager in between.
        const std::lock_guard<std::recursive_mutex> lock(Manager::Guard());
        Manager::Instance()->TrackCustomEvent(MakeEvent(QStringLiteral("FromWorker"), QDateTime::currentDateTime()));
    });
    // After the join the event has been tracked, so a missing start below means that the launch is
    // still waiting, not that the worker was slow.
    worker.join();

    // The request waits for this thread's event loop.
    EXPECT_TRUE(m_stub->Starts().isEmpty());
    ASSERT_TRUE(m_stub->WaitForStarts(1));
    EXPECT_EQ(Documents(Folder()).size(), 1);
    EXPECT_EQ(QtWarningCapture::Count(), 0);
}

TEST_F(ManagerTest, FreeInstanceRacingWithEventsFromOtherThreads)
{
    m_stub->Unregister(); // launches fail at once instead of starting processes
    std::atomic<bool> stop{false};
    std::atomic<int> tracked{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            // The cap of 4000 lies above the 3000 the main loop waits for. It keeps the number of
            // documents bounded should stop come late; each worker may pass it by one event, as
            // the check comes before the lock.
            for (int round = 0; !stop && tracked < 4000; ++round) {
                const std::lock_guard<std::recursive_mutex> lock(Manager::Guard());
                // Now and then the instance goes from a thread that does not own its Sender.
                if (t == 0 && round % 50 == 49) {
                    // Only the first worker does this, in its rounds 49, 99 and so on, so most
                    // rounds still find something to track. The others skip a round in which
                    // Instance gives null.
                    Manager::FreeInstance();
                    continue;
                }
                if (Manager* manager = Manager::Instance()) {
                    manager->TrackCustomEvent(MakeEvent(QStringLiteral("Race"), QDateTime::currentDateTime()));
                    // Counted right after tracking and still under the guard, so the number stays
                    // in step with the stored documents.
                    ++tracked;
                }
            }
        });
    }
    // Bounds the loop, so that workers that make no progress cannot keep the test going for ever.
    const QDeadlineTimer deadline(20000);
    for (int i = 0; tracked < 3000 && !deadline.hasExpired(); ++i) {
        Manager::Initialize(MakeParams(Params::Instant), MakeProxy(), m_factory);
        QCoreApplication::processEvents();
        // Even rounds free the instance outright, odd ones leave it for the next Initialize to
        // replace, so both ways of ending a manager meet the workers.
        if (i % 2 == 0)
            Manager::FreeInstance();
        QCoreApplication::processEvents();
    }
    stop = true;
    // Joined before the last FreeInstance and the count, so that no event is stored while the
    // documents are counted.
    for (std::thread& worker : workers)
        worker.join();
    Manager::FreeInstance();
    QCoreApplication::processEvents();

    EXPECT_GT(tracked.load(), 0);
    // One document for each event tracked: freeing an instance must neither lose what it stored
    // nor let a later instance overwrite it.
    EXPECT_EQ(DocumentPaths(Folder()).size(), tracked.load());
}

} // namespace
