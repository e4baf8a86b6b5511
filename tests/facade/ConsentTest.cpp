#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/SettingsString_p.h"
#include "manager/GlogCapture.h"
#include "manager/ManagerTestSupport.h"
#include "manager/RecordingLoggerFactory.h"
#include "manager/SenderStub.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Norvex::Tracking;
using namespace ManagerTestSupport;
using TrackerHandle = boost::intrusive_ptr<IApplicationTracker>;

namespace {

QByteArray Marker(const QString& folder)
{
    QFile file(folder + QStringLiteral("/CONSENT"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

void WriteText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
}

// Runs the event loop until `done` holds; false at the deadline.
template <typename Condition>
bool WaitUntil(Condition done, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class ConsentTest : public ::testing::Test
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
        TrackerHandle tracker = NorvexApplicationTracker::GetInstance();
        if (!tracker->IsInitialized())
            tracker->Initialize(Settings(), {}, "", "", nullptr);
        tracker->SetConsent(TrackingConsent::Given);
        tracker->Deinitialize();
        QCoreApplication::processEvents();
    }

    static std::string Settings(const std::string& more = std::string())
    {
        return "#PRODUCT_KEY=" + TestProductKey().toStdString() + "#PRODUCT_VERSION=1.2#" + more;
    }
    static QString Folder() { return CacheFolder(TestProductKey(), QStringLiteral("1.2.0.0")); }

    bool Initialize(const std::string& more)
    {
        return m_tracker->Initialize(Settings(more), Norvex::Core::Version{9}, "Export", "", m_factory);
    }
    bool Track(const std::string& name) { return m_tracker->TrackEvent(name, {{"k", "v"}}); }

    QTemporaryDir m_dir;
    std::unique_ptr<SenderStub> m_stub;
    TrackerHandle m_tracker;
    std::shared_ptr<RecordingLogger> m_logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingLoggerFactory> m_factory = std::make_shared<RecordingLoggerFactory>(m_logger);
};

TEST(ConsentSetting, ReadsTheThreeStatesAndDoubtsAnythingElse)
{
    const struct
    {
        std::string settings;
        TrackingConsent consent;
        std::string logged; // the error line, if any
    } cases[] = {
        {"#PRODUCT_KEY=k#", TrackingConsent::Given, ""}, // products that predate consent
        {"#NXSM_CONSENT=GIVEN#", TrackingConsent::Given, ""},
        {"#NXSM_CONSENT=PENDING#", TrackingConsent::Pending, ""},
        {"#NXSM_CONSENT=REVOKED#", TrackingConsent::Revoked, ""},
        {"#NXSM_CONSENT=revoked#", TrackingConsent::Pending,
         "The setting NXSM_CONSENT=revoked is not GIVEN, PENDING or REVOKED; nothing is sent until it is GIVEN"},
        {"#NXSM_CONSENT=YES#", TrackingConsent::Pending,
         "The setting NXSM_CONSENT=YES is not GIVEN, PENDING or REVOKED; nothing is sent until it is GIVEN"},
    };
    for (const auto& c : cases) {
        const GlogCapture glog;
        EXPECT_EQ(SettingsString(c.settings).InitParams({1}, "m").consent, c.consent) << c.settings;
        const std::vector<std::string> errors = glog.Messages(google::GLOG_ERROR);
        EXPECT_EQ(errors, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
            << c.settings;
    }
}

// The marker as the sender reads it: what stands at its name that is no marker written by us
// counts as "not given", and none of it can hold the reader (a pipe with no writer would).
TEST(ConsentMarkerFile, DoubtsWhatItCannotReadWithoutWaitingOnIt)
{
    const struct
    {
        const char* what;
        TrackingConsent consent;
    } cases[] = {{"nothing", TrackingConsent::Given}, {"revoked", TrackingConsent::Revoked},
                 {"pending", TrackingConsent::Pending}, {"pipe", TrackingConsent::Pending},
                 {"folder", TrackingConsent::Pending}, {"link", TrackingConsent::Pending}};
    for (const auto& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QByteArray marker = QFile::encodeName(dir.filePath(QStringLiteral("CONSENT")));
        const std::string what = c.what;
        if (what == "revoked" || what == "pending") {
            ASSERT_TRUE(ConsentMarker::Write(dir.path(), c.consent));
        } else if (what == "pipe") {
            ASSERT_EQ(::mkfifo(marker.constData(), 0600), 0);
        } else if (what == "folder") {
            ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("CONSENT")));
        } else if (what == "link") {
            ASSERT_EQ(::symlink("elsewhere", marker.constData()), 0);
        }
        EXPECT_EQ(ConsentMarker::Read(dir.path()), c.consent) << c.what;
    }
}

TEST_F(ConsentTest, PendingStoresWithoutSendingAndGivenDeliversWhatWaited)
{
    ASSERT_TRUE(Initialize("NXSM_SENDMODE=INSTANT#NXSM_CONSENT=PENDING#"));
    EXPECT_EQ(m_tracker->GetConsent(), TrackingConsent::Pending);
    for (const char* name : {"A", "B", "C"})
        EXPECT_TRUE(Track(name));
    EXPECT_EQ(DocumentPaths(Folder()).size(), 3);
    EXPECT_EQ(Marker(Folder()), "PENDING");
    RunEventLoopFor(300); // the initial send and instant mode would both have launched by now
    EXPECT_TRUE(m_stub->Runs().isEmpty());

    ASSERT_TRUE(m_tracker->SetConsent(TrackingConsent::Given));
    EXPECT_EQ(Marker(Folder()), "(none)");
    EXPECT_TRUE(m_stub->WaitForStarts(1)) << "what waited is sent once consent is given";
    EXPECT_EQ(DocumentPaths(Folder()).size(), 3) << "giving consent deletes nothing";
}

TEST_F(ConsentTest, RevokingPurgesOnlyThisProductsDocumentsAndRefusesEvents)
{
    ASSERT_TRUE(Initialize(""));
    for (const char* name : {"A", "B", "C"})
        ASSERT_TRUE(Track(name));
    const QString folder = Folder();
    const QStringList stored = DocumentPaths(folder);
    ASSERT_EQ(stored.size(), 3);

    // What must survive: a document someone holds (until it is let go), a file that is not a
    // document, a link to a file outside the cache, another product's document. Whatever a
    // sender would send is a document, whatever its name: "notes.xml" goes too.
    LockFileGuard held = CreateLockFile(stored.front());
    ASSERT_TRUE(held.IsLocked());
    WriteText(folder + QStringLiteral("/notes.xml"), "<event name=\"Mine\"/>");
    WriteText(folder + QStringLiteral("/notes.txt"), "mine");
    WriteText(m_dir.filePath(QStringLiteral("outside.xml")), "outside");
    ASSERT_EQ(::symlink(QFile::encodeName(m_dir.filePath(QStringLiteral("outside.xml"))).constData(),
                        QFile::encodeName(folder + QStringLiteral("/1-1.xml")).constData()),
              0);
    const QString other = CacheFolder(TestProductKey() + QStringLiteral("_other"), QStringLiteral("1.2.0.0"));
    ASSERT_TRUE(QDir().mkpath(other));
    WriteText(other + QStringLiteral("/5-5.xml"), "<event name=\"X\"/>");

    ASSERT_TRUE(m_tracker->SetConsent(TrackingConsent::Revoked));
    EXPECT_FALSE(Track("AfterRevoke"));
    EXPECT_FALSE(m_tracker->TrackException("Crash", "where", "here"));
    EXPECT_EQ(Marker(folder), "REVOKED");
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files | QDir::System, QDir::Name),
              (QStringList{QStringLiteral("1-1.xml"), QFileInfo(stored.front()).fileName()}));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/notes.txt")));
    EXPECT_TRUE(QFile::exists(m_dir.filePath(QStringLiteral("outside.xml"))));
    EXPECT_TRUE(QFile::exists(other + QStringLiteral("/5-5.xml")));
    bool logged = false;
    for (const std::string& line : m_logger->Messages())
        logged = logged || line == "Tracking consent revoked: 3 cached documents deleted, 1 held by another process is deleted once released";
    EXPECT_TRUE(logged);

    held.Release();
    EXPECT_TRUE(WaitUntil([&] { return !QFile::exists(stored.front()); }))
        << "a held document goes once its owner lets go";
    QDir(other).removeRecursively();
}

TEST_F(ConsentTest, RevokedAtInitializeStartsCleanOnceGiven)
{
    const QString folder = Folder();
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteText(folder + QStringLiteral("/100-1.xml"), "<event name=\"Old\"/>");
    WriteText(folder + QStringLiteral("/100-1-1.xml"), "<event name=\"Old\"/>");

    ASSERT_TRUE(Initialize("NXSM_CONSENT=REVOKED#"));
    EXPECT_TRUE(DocumentPaths(folder).isEmpty());
    EXPECT_FALSE(Track("Refused"));
    RunEventLoopFor(300);
    EXPECT_TRUE(m_stub->Runs().isEmpty()) << "no sender without consent";

    ASSERT_TRUE(m_tracker->SetConsent(TrackingConsent::Given));
    EXPECT_EQ(Marker(folder), "(none)");
    ASSERT_TRUE(Track("Fresh"));
    const auto events = Documents(folder);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.front().GetName(), QStringLiteral("Fresh"));
}

TEST_F(ConsentTest, EightThreadsTrackWhileConsentFlips)
{
    ASSERT_TRUE(Initialize(""));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, &stop, t] {
            for (int i = 0; !stop; ++i)
                Track("T" + std::to_string(t) + "_" + std::to_string(i));
        });
    }
    const TrackingConsent order[] = {TrackingConsent::Pending, TrackingConsent::Revoked, TrackingConsent::Given};
    for (int round = 0; round < 30; ++round)
        m_tracker->SetConsent(order[round % 3]);
    m_tracker->SetConsent(TrackingConsent::Revoked);
    stop = true;
    for (std::thread& thread : threads)
        thread.join();

    // Revoked last: whatever the threads stored is gone, and nothing comes in any more.
    EXPECT_TRUE(DocumentPaths(Folder()).isEmpty());
    EXPECT_FALSE(Track("Late"));
    ASSERT_TRUE(m_tracker->SetConsent(TrackingConsent::Given));
    ASSERT_TRUE(Track("Again"));
    EXPECT_EQ(Documents(Folder()).size(), 1); // complete and readable
}

// Whether this process is writing an unnamed file in `folder` right now: a document on its
// way, before it gets its name.
bool WritingInto(const QString& folder)
{
    const QByteArray prefix = QFile::encodeName(QDir(folder).canonicalPath()) + '/';
    QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096];
        const QByteArray link = QFile::encodeName(descriptors.filePath(fd));
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        if (length > 0 && QByteArray(target, static_cast<int>(length)).startsWith(prefix))
            return true;
    }
    return false;
}

// Documents are written without the guard; a revocation meanwhile must still take the one
// under way with the others, not leave it behind to be sent once consent comes back.
TEST_F(ConsentTest, RevocationWaitsForTheDocumentBeingWritten)
{
    ASSERT_TRUE(Initialize(""));
    const QString folder = Folder();
    std::thread writer([this] {
        // Big enough that writing it lasts well beyond the revocation's own work.
        m_tracker->TrackEvent("Big", {{"bulk", std::string(48 << 20, 'b')}});
    });
    const QDeadlineTimer deadline(20000);
    while (!WritingInto(folder) && !deadline.hasExpired() && DocumentPaths(folder).isEmpty())
        std::this_thread::yield();
    ASSERT_TRUE(m_tracker->SetConsent(TrackingConsent::Revoked));
    writer.join();
    EXPECT_TRUE(DocumentPaths(folder).isEmpty());
}

TEST_F(ConsentTest, SetConsentNeedsAnInitializedTracker)
{
    EXPECT_FALSE(m_tracker->SetConsent(TrackingConsent::Revoked));
    EXPECT_EQ(m_tracker->GetConsent(), TrackingConsent::Given);
}

} // namespace
