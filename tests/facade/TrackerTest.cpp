#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"
#include "foundation/Digest.h"
#include "manager/GlogCapture.h"
#include "manager/ManagerTestSupport.h"
#include "manager/RecordingLoggerFactory.h"
#include "manager/SenderStub.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Norvex::Tracking;
using namespace ManagerTestSupport;
using TrackerHandle = boost::intrusive_ptr<IApplicationTracker>;

namespace {

class TrackerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_stub = std::make_unique<SenderStub>(m_dir.path());
        m_tracker = NorvexApplicationTracker::GetInstance();
    }

    void TearDown() override
    {
        // Leave no singleton behind, so the next test starts with a fresh tracker.
        TrackerHandle tracker = NorvexApplicationTracker::GetInstance();
        if (!tracker->IsInitialized())
            tracker->Initialize(Settings(), {}, "", "", nullptr);
        tracker->Deinitialize();
        QCoreApplication::processEvents();
    }

    static std::string Key() { return TestProductKey().toStdString(); }
    static std::string Settings(const std::string& more = std::string())
    {
        return "#PRODUCT_KEY=" + Key() + "#PRODUCT_VERSION=1.2#" + more;
    }
    static QString Folder() { return CacheFolder(TestProductKey(), QStringLiteral("1.2.0.0")); }

    bool Initialize(const std::string& settings,
                    const std::shared_ptr<Norvex::App::ILoggerFactory>& factory = nullptr)
    {
        return m_tracker->Initialize(settings, Norvex::Core::Version{9}, "Export", "", factory);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<SenderStub> m_stub;
    TrackerHandle m_tracker;
};

TEST_F(TrackerTest, DocumentsCarryParametersInOrderOfPrecedence)
{
    // Before Initialize, and the first value of a name stays; an empty one blocks its name.
    m_tracker->AddParametersForAllTrackEvent({{"A", "1"}, {"PARTNER", "common"}, {"BLOCKED", ""}});
    m_tracker->AddParametersForAllTrackEvent({{"A", "2"}, {"B", "3"}});
    ASSERT_TRUE(Initialize(Settings("PRODUCT_NAME=Editor#USER_ID=alice#PARTNER=fromSettings#BUILD_NAME=Nightly#")));

    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    ASSERT_TRUE(m_tracker->TrackEvent("ExportDone", {{"format", "mp4"},
                                                     {"PARTNER", "host"},
                                                     {"HUID", "host"},
                                                     {"DATE_TIME", "host"},
                                                     {"BLOCKED", "host"},
                                                     {"blank", ""}}));
    ASSERT_TRUE(m_tracker->TrackException("Crash", "where", "Render"));
    ASSERT_TRUE(m_tracker->TrackEvent("Third", {}));
    ASSERT_TRUE(m_tracker->TrackException("Fourth", "", ""));

    const auto documents = Documents(Folder());
    ASSERT_EQ(documents.size(), 4);
    const TraceableEvent* exportDone = FindEvent(documents, QStringLiteral("ExportDone"));
    const TraceableEvent* crash = FindEvent(documents, QStringLiteral("Crash"));
    const TraceableEvent* third = FindEvent(documents, QStringLiteral("Third"));
    const TraceableEvent* fourth = FindEvent(documents, QStringLiteral("Fourth"));
    ASSERT_TRUE(exportDone && crash && third && fourth);

    QMap<QString, QString> parameters = exportDone->GetParameters();
    const QString dateTime = parameters.take(QStringLiteral("DATE_TIME"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")).match(dateTime).hasMatch())
        << dateTime.toStdString();
    const QDateTime stamped = QDateTime::fromString(dateTime, Qt::ISODate);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, QDateTime::currentDateTime().addSecs(1));
    const QMap<QString, QString> expected{
        {QStringLiteral("format"), QStringLiteral("mp4")},
        {QStringLiteral("blank"), QString()},
        {QStringLiteral("BLOCKED"), QStringLiteral("host")},
        {QStringLiteral("A"), QStringLiteral("1")},
        {QStringLiteral("B"), QStringLiteral("3")},
        {QStringLiteral("PARTNER"), QStringLiteral("common")},
        {QStringLiteral("BUILD_NAME"), QStringLiteral("Nightly")},
        {QStringLiteral("HUID"), QString::fromStdString(Norvex::Util::SHA1("alice"))},
        {QStringLiteral("PRODUCT_NAME"), QStringLiteral("Editor")},
        {QStringLiteral("MODULE_NAME"), QStringLiteral("Export")},
        {QStringLiteral("PRODUCT_VERSION"), QStringLiteral("1.2.0.0")},
        {QStringLiteral("PREVIOUS_EVENT"), QString()}};
    EXPECT_EQ(parameters, expected);

    EXPECT_EQ(crash->GetParameters().value(QStringLiteral("where")), QStringLiteral("Render"));
    EXPECT_EQ(crash->GetParameters().value(QStringLiteral("A")), QStringLiteral("1"));
    EXPECT_EQ(crash->GetParameters().value(QStringLiteral("PREVIOUS_EVENT")), QStringLiteral("ExportDone"));
    // Only the common and stamped parameters.
    EXPECT_EQ(third->GetParameters().size(), 10);
    EXPECT_EQ(third->GetParameters().value(QStringLiteral("PREVIOUS_EVENT")), QStringLiteral("Crash"));
    EXPECT_TRUE(fourth->GetParameters().contains(QString()));
    EXPECT_EQ(fourth->GetParameters().size(), 11);
}

struct InfoCase
{
    const char* name;
    std::string settings;
    std::string uid;
};

// Test names show the case, not its bytes.
void PrintTo(const InfoCase& c, std::ostream* os)
{
    *os << c.name;
}

class InfoLine : public TrackerTest, public ::testing::WithParamInterface<InfoCase>
{
};

TEST_P(InfoLine, ShowsTheUserIdOnlyAsItsDigest)
{
    const GlogCapture glog;
    ASSERT_TRUE(Initialize(Settings(GetParam().settings)));
    const auto info = glog.Messages(google::GLOG_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "Norvex Application tracker initialized: PID = " + Key() + ", UID = " + GetParam().uid);
    for (const auto& line : glog.Lines())
        EXPECT_EQ(line.message.find("alice@example"), std::string::npos) << line.message;
}

INSTANTIATE_TEST_SUITE_P(Cases, InfoLine,
                         ::testing::Values(InfoCase{"WithUserId", "USER_ID=alice@example.com#",
                                                    Norvex::Util::SHA1("alice@example.com")},
                                           InfoCase{"WithoutUserId", "", ""}),
                         [](const ::testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

TEST_F(TrackerTest, RefusesEventsUntilInitialized)
{
    const GlogCapture glog;
    EXPECT_FALSE(m_tracker->IsInitialized());
    EXPECT_FALSE(m_tracker->TrackEvent("Early", {}));
    EXPECT_FALSE(m_tracker->TrackException("Early", "p", "v"));
    EXPECT_FALSE(m_tracker->Deinitialize());
    ASSERT_EQ(glog.Lines().size(), 1u);
    EXPECT_EQ(glog.Lines()[0].severity, google::GLOG_ERROR);
    EXPECT_EQ(glog.Lines()[0].message, "Norvex Application tracker is not initialized");

    // Initialised, but the manager has gone behind the tracker's back.
    ASSERT_TRUE(Initialize(Settings()));
    NorvexSoftwareStatisticsManager::FreeInstance();
    const GlogCapture later;
    EXPECT_FALSE(m_tracker->TrackEvent("Orphan", {}));
    EXPECT_FALSE(m_tracker->TrackException("Orphan", "p", "v"));
    EXPECT_FALSE(m_tracker->Deinitialize());
    EXPECT_FALSE(m_tracker->IsInitialized());
    ASSERT_EQ(later.Lines().size(), 2u);
    EXPECT_EQ(later.Lines()[0].severity, google::GLOG_INFO);
    EXPECT_EQ(later.Lines()[0].message, "Deinitializing Norvex Application tracker");
    EXPECT_EQ(later.Lines()[1].severity, google::GLOG_ERROR);
    EXPECT_EQ(later.Lines()[1].message, "Norvex Aplication tracker is not running: StatisticsManager is unavailable");
}

// The key names the folder the tracker writes, trims and purges: one that leads elsewhere is
// refused at Initialize, and a tracker already running keeps its settings.
TEST_F(TrackerTest, RefusesAProductKeyThatIsNoFolderName)
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    const std::string key = "norvex-escape-" + Key();
    for (const std::string& bad : {"../" + key, "../../" + key, key + "/inner", key + "\\inner", std::string(".."),
                                   std::string("."), "/" + key}) {
        const GlogCapture glog;
        EXPECT_FALSE(m_tracker->Initialize("#PRODUCT_KEY=" + bad + "#PRODUCT_VERSION=1.2#", {}, "m", "", nullptr)) << bad;
        EXPECT_FALSE(m_tracker->IsInitialized()) << bad;
        EXPECT_FALSE(m_tracker->TrackEvent("Refused", {})) << bad;
        const std::vector<std::string> errors = glog.Messages(google::GLOG_ERROR);
        ASSERT_GE(errors.size(), 2u) << bad; // the refused TrackEvent says so too
        EXPECT_EQ(errors[0].rfind("The setting PRODUCT_KEY=" + bad + " cannot name its cache folder (", 0), 0u)
            << errors[0];
        EXPECT_EQ(errors[1], "Can not initialize Norvex Application tracker");
        EXPECT_FALSE(QFileInfo::exists(location + QLatin1Char('/') + QString::fromStdString(bad))) << bad;
    }
    EXPECT_FALSE(QFileInfo::exists(location + QStringLiteral("/../") + QString::fromStdString(key)));

    ASSERT_TRUE(Initialize(Settings()));
    EXPECT_FALSE(Initialize("#PRODUCT_KEY=../" + key + "#"));
    EXPECT_TRUE(m_tracker->IsInitialized());
    EXPECT_TRUE(m_tracker->TrackEvent("StillHere", {}));
    EXPECT_TRUE(FindEvent(Documents(Folder()), QStringLiteral("StillHere")));
}

// An event whose document cannot be stored is not acknowledged.
TEST_F(TrackerTest, EventsThatCannotBeStoredAreRefused)
{
    ASSERT_TRUE(Initialize(Settings()));
    ASSERT_TRUE(m_tracker->TrackEvent("Stored", {}));
    ASSERT_TRUE(QDir(Folder()).removeRecursively());
    ASSERT_TRUE(QFile(Folder()).open(QIODevice::WriteOnly)); // a file where the folder was

    const GlogCapture glog;
    EXPECT_FALSE(m_tracker->TrackEvent("Lost", {{"p", "v"}}));
    EXPECT_FALSE(m_tracker->TrackException("LostException", "p", "v"));
    const std::vector<std::string> errors = glog.Messages(google::GLOG_ERROR);
    ASSERT_EQ(errors.size(), 1u) << "told once, not per event";
    EXPECT_EQ(errors[0].rfind("Cannot store event Lost, cannot write its document into ", 0), 0u) << errors[0];

    // A cleaner's deletion is no loss: the folder is made again.
    ASSERT_TRUE(QFile::remove(Folder()));
    EXPECT_TRUE(m_tracker->TrackEvent("Again", {}));
    EXPECT_TRUE(m_tracker->TrackException("AgainException", "p", "v"));
    EXPECT_EQ(glog.Messages(google::GLOG_ERROR).back(), "Storing events works again; events dropped meanwhile: 2");
    const auto documents = Documents(Folder());
    EXPECT_EQ(documents.size(), 2);
    EXPECT_TRUE(FindEvent(documents, QStringLiteral("Again")) && FindEvent(documents, QStringLiteral("AgainException")));
}

TEST_F(TrackerTest, SingletonLivesUntilDeinitialize)
{
    const TrackerHandle again = NorvexApplicationTracker::GetInstance();
    EXPECT_EQ(again.get(), m_tracker.get());
    const unsigned int count = m_tracker->GetRefCount();
    EXPECT_EQ(::GetInstance(), m_tracker.get());
    EXPECT_EQ(m_tracker->GetRefCount(), count) << "the exported function keeps no reference";

    EXPECT_TRUE(Initialize(Settings()));
    EXPECT_TRUE(Initialize(Settings("PRODUCT_NAME=Second#")));
    EXPECT_TRUE(m_tracker->IsInitialized());
    const GlogCapture glog;
    EXPECT_TRUE(m_tracker->Deinitialize());
    EXPECT_EQ(glog.Messages(google::GLOG_INFO), std::vector<std::string>{"Deinitializing Norvex Application tracker"});
    EXPECT_FALSE(m_tracker->Deinitialize());
    EXPECT_EQ(NorvexSoftwareStatisticsManager::Instance(), nullptr);

    // The singleton's reference is gone; ours keep the old object alive, apart from the new one.
    EXPECT_EQ(m_tracker->GetRefCount(), count - 1);
    const TrackerHandle fresh = NorvexApplicationTracker::GetInstance();
    EXPECT_NE(fresh.get(), m_tracker.get());
    EXPECT_FALSE(fresh->IsInitialized());
    EXPECT_EQ(::GetInstance(), fresh.get());
}

struct WaitCase
{
    const char* name;
    std::string first;
    std::string second; // settings of a second Initialize, if not empty
    bool waits;
};

// Test names show the case, not its bytes.
void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeinitializeWait : public TrackerTest, public ::testing::WithParamInterface<WaitCase>
{
};

TEST_P(DeinitializeWait, BlocksUntilTheSenderEndsOnlyWhenAsked)
{
    const WaitCase& c = GetParam();
    ASSERT_TRUE(Initialize(Settings(c.first)));
    if (!c.second.empty()) {
        ASSERT_TRUE(Initialize(Settings(c.second)));
    }
    const int initialSends = c.second.empty() ? 1 : 2;
    ASSERT_TRUE(m_stub->WaitForEnds(initialSends));

    m_stub->SetSleepMs(3000);
    ASSERT_TRUE(m_tracker->Deinitialize());
    const int ends = m_stub->Ends().size() - initialSends;
    EXPECT_EQ(ends, c.waits ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeinitializeWait,
    ::testing::Values(WaitCase{"WithoutKey", "", "", false},
                      WaitCase{"True", "NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE#", "", true},
                      WaitCase{"LowerCase", "NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=true#", "", false},
                      // Once set, waiting stays for the life of the tracker.
                      WaitCase{"TrueThenWithout", "NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE#", "PRODUCT_NAME=x#", true}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

class InitialSend : public TrackerTest, public ::testing::WithParamInterface<WaitCase>
{
};

TEST_P(InitialSend, RunsOnTheNextTurnAndWaitsOnlyWhenAsked)
{
    const WaitCase& c = GetParam();
    m_stub->SetSleepMs(2500);
    const std::string server = "NXSM_SERVER_URL=http://127.0.0.1:8080#";
    ASSERT_TRUE(Initialize(Settings(server + c.first)));
    if (!c.second.empty()) {
        ASSERT_TRUE(Initialize(Settings(server + c.second)));
    }
    EXPECT_TRUE(m_stub->Runs().isEmpty()) << "started before Initialize returned";

    // While a waiting send runs, this thread's event loop is blocked inside it: the first time
    // control comes back, the program has already ended.
    ASSERT_TRUE(m_stub->WaitForStarts(1));
    EXPECT_EQ(m_stub->Ends().size() == m_stub->Starts().size(), c.waits);
    const auto arguments = m_stub->Starts()[0].arguments;
    ASSERT_EQ(arguments.size(), 12);
    EXPECT_EQ(arguments[7], QStringLiteral("http"));
    EXPECT_EQ(arguments[8], QStringLiteral("127.0.0.1:8080"));
    EXPECT_EQ(arguments[10], QStringLiteral("8080"));
    EXPECT_EQ(arguments[11], Folder());
    ASSERT_TRUE(m_stub->WaitForEnds(c.second.empty() ? 1 : 2));
    m_stub->SetSleepMs(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitialSend,
    ::testing::Values(WaitCase{"WithoutKey", "", "", false},
                      WaitCase{"True", "NXSM_WAIT_FOR_SEND_ON_INITIALIZE=TRUE#", "", true},
                      WaitCase{"TrueThenWithout", "NXSM_WAIT_FOR_SEND_ON_INITIALIZE=TRUE#", "PRODUCT_NAME=x#", true}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST_F(TrackerTest, EightThreadsTrackIntoOneTracker)
{
    constexpr int Threads = 8;
    constexpr int EventsPerThread = 1000;
    ASSERT_TRUE(Initialize(Settings()));

    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < EventsPerThread; ++i) {
                const std::string name = "E-" + std::to_string(t) + "-" + std::to_string(i);
                if (!m_tracker->TrackEvent(name, {{"thread", std::to_string(t)}, {"i", std::to_string(i)}}))
                    ++refused;
            }
            ++done;
        });
    }
    // This thread keeps serving the launch requests the workers queue to it meanwhile.
    const QDeadlineTimer deadline(100000);
    while (done < Threads && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(refused.load(), 0);

    const auto documents = Documents(Folder());
    ASSERT_EQ(documents.size(), Threads * EventsPerThread);
    // Every event was stamped as one step: the previous-event links form a single chain.
    QSet<QString> names;
    QSet<QString> previous;
    int chainStarts = 0;
    for (const TraceableEvent& event : documents) {
        names.insert(event.GetName());
        const QString link = event.GetParameters().value(QStringLiteral("PREVIOUS_EVENT"));
        if (link.isEmpty())
            ++chainStarts;
        else
            previous.insert(link);
    }
    EXPECT_EQ(names.size(), Threads * EventsPerThread);
    EXPECT_EQ(chainStarts, 1);
    EXPECT_EQ(previous.size(), Threads * EventsPerThread - 1);
    EXPECT_TRUE(names.contains(previous));
}

// Documents are written without the guard, while another thread may free the manager that
// stamped them: an event reported stored must stand in the folder all the same.
TEST_F(TrackerTest, EventsStoredWhileTheTrackerIsInitializedAgainAreKept)
{
    constexpr int Threads = 4;
    QDir(Folder()).removeRecursively();
    ASSERT_TRUE(Initialize(Settings()));
    std::atomic<bool> stop{false};
    std::vector<QStringList> stored(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::string name = "E-" + std::to_string(t) + "-" + std::to_string(i);
                if (m_tracker->TrackEvent(name, {{"i", std::to_string(i)}}))
                    stored[t] << QString::fromStdString(name);
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        m_tracker->Deinitialize();
        ASSERT_TRUE(Initialize(Settings()));
        QCoreApplication::processEvents();
    }
    stop = true;
    for (std::thread& worker : workers)
        worker.join();

    QSet<QString> inFolder;
    for (const TraceableEvent& event : Documents(Folder()))
        inFolder.insert(event.GetName());
    int reported = 0;
    for (const QStringList& names : stored) {
        reported += names.size();
        for (const QString& name : names)
            EXPECT_TRUE(inFolder.contains(name)) << name.toStdString();
    }
    EXPECT_GT(reported, 0);
    EXPECT_EQ(inFolder.size(), reported);
}

TEST_F(TrackerTest, SettingsOfAnyBytesNeverBreakTheTracker)
{
    std::mt19937 random(7);
    std::string binary(1024 * 1024, '\0');
    for (char& byte : binary)
        byte = static_cast<char>(random());
    const std::vector<std::string> inputs{
        "",
        "#",
        "####",
        "#=#",
        std::string(16, '\0'),
        "#PRODUCT_KEY=",
        "#PRODUCT_KEY=" + std::string(4 * 1024 * 1024, 'a'),
        // A value longer than the system takes as one argument: the launch fails, nothing else.
        Settings("PRODUCT_NAME=" + std::string(2 * 1024 * 1024, 'n') + "#"),
        Settings("PRODUCT_NAME=\xFF\xFE\x80#USER_ID=\xC3#"),
        binary,
        Settings() + binary,
    };
    for (const std::string& settings : inputs) {
        const TrackerHandle tracker = NorvexApplicationTracker::GetInstance();
        EXPECT_TRUE(tracker->Initialize(settings, {}, "Export", "", nullptr));
        EXPECT_TRUE(tracker->TrackEvent("AfterOddSettings", {}));
        QCoreApplication::processEvents();
        EXPECT_TRUE(tracker->Deinitialize());
    }
}

struct DegradedCase
{
    const char* name;
    bool factory;
    bool enabled;
    bool program;
};

// Test names show the case, not its bytes.
void PrintTo(const DegradedCase& c, std::ostream* os)
{
    *os << c.name;
}

class Degraded : public TrackerTest, public ::testing::WithParamInterface<DegradedCase>
{
};

TEST_P(Degraded, TrackerKeepsWorkingAndKeepsTheDocuments)
{
    const DegradedCase& c = GetParam();
    const auto logger = std::make_shared<RecordingLogger>(c.enabled);
    const auto factory = c.factory ? std::make_shared<RecordingLoggerFactory>(logger) : nullptr;
    if (!c.program)
        m_stub->Unregister();

    ASSERT_TRUE(Initialize(Settings(), factory));
    if (c.program) {
        ASSERT_TRUE(m_stub->WaitForStarts(1));
    } else {
        RunEventLoopFor(300);
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(m_tracker->TrackEvent("Event" + std::to_string(i), {}));
    EXPECT_TRUE(m_tracker->TrackException("Exception", "p", "v"));
    EXPECT_TRUE(m_tracker->Deinitialize());
    QCoreApplication::processEvents();

    EXPECT_EQ(Documents(Folder()).size(), 4);
    const auto messages = logger->Messages();
    if (!c.factory || !c.enabled) {
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(messages.size(), 6u);
        EXPECT_EQ(messages.front(), "Fail send cached events!");
        EXPECT_EQ(messages.back(), "Fail send cached events!");
    }
    if (!c.program) {
        EXPECT_TRUE(m_stub->Runs().isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Degraded,
    ::testing::Values(DegradedCase{"NoLoggerFactory", false, true, true},
                      DegradedCase{"DisabledLogger", true, false, true},
                      DegradedCase{"NoSenderProgram", true, true, false}),
    [](const ::testing::TestParamInfo<DegradedCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A server address the tracker cannot use starts no sender at all, neither towards that
// address nor towards the build's own server, and says so on the host's logger; events are
// still stored for when a usable address is configured.
TEST_F(TrackerTest, AnUnusableServerAddressStartsNoSenderAndSaysSo)
{
    const struct
    {
        const char* value;
        const char* shown;
    } cases[] = {
        {"ftp://127.0.0.1:8080", "ftp://127.0.0.1:8080"},
        {"http://user:secret@127.0.0.1:8080/", "http://user:***@127.0.0.1:8080/"},
        {"http://127.0.0.1:8080/?x=1", "http://127.0.0.1:8080/?x=1"},
    };
    for (const auto& c : cases) {
        const auto logger = std::make_shared<RecordingLogger>();
        const GlogCapture glog;
        ASSERT_TRUE(Initialize(Settings(std::string("NXSM_SENDMODE=INSTANT#NXSM_SERVER_URL=") + c.value + "#"),
                               std::make_shared<RecordingLoggerFactory>(logger)));
        EXPECT_TRUE(m_tracker->TrackEvent("Stored", {}));
        RunEventLoopFor(300);
        EXPECT_TRUE(m_tracker->Deinitialize());
        QCoreApplication::processEvents();

        EXPECT_TRUE(m_stub->Runs().isEmpty()) << c.value;
        EXPECT_EQ(Documents(Folder()).size(), 1) << c.value;
        const std::string error = std::string("Unusable setting NXSM_SERVER_URL=") + c.shown + ": ";
        int errors = 0;
        int refusals = 0;
        for (const RecordingLogger::Line& line : logger->Lines()) {
            EXPECT_EQ(line.level, 2);
            EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
            errors += line.message.rfind(error, 0) == 0;
            refusals += line.message.rfind("No sender started: " + error, 0) == 0;
        }
        EXPECT_EQ(errors, 1) << c.value;
        // The initial send, the event's and the one at Deinitialize.
        EXPECT_EQ(refusals, 3) << c.value;
        const auto glogErrors = glog.Messages(google::GLOG_ERROR);
        ASSERT_EQ(glogErrors.size(), 1u) << c.value;
        EXPECT_EQ(glogErrors[0].rfind(error, 0), 0u) << glogErrors[0];
        for (const QString& path : DocumentPaths(Folder()))
            QFile::remove(path);
    }
}

} // namespace
