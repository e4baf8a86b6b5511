#include "FakeNetworkManager.h"
#include "SenderTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/SenderRunLock_p.h"
#include "Tracking/NorvexTracker/Tracker/EventIdentity_p.h"
#include "Tracking/NorvexTracker/Tracker/ReadAhead_p.h"
#include "Tracking/NorvexTracker/Tracker/RefusalPolicy_p.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl_p.h"
#include "cache/TmpfsMount.h"
#include "support/FakeHttpServer.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::FakeNetworkManager;
using Norvex::Testing::LogCapture;
using Norvex::Testing::SizedEvent;
using Norvex::Testing::VerboseLogging;
using Norvex::Testing::WriteDocument;
using Norvex::Testing::WriteFile;
using Norvex::Tracking::EventIdentity;
using Norvex::Tracking::RefusalPolicy;
using Norvex::Tracking::CreateLockFile;
using Norvex::Tracking::HasLockFile;
using Norvex::Tracking::LockFileGuard;
using Norvex::Tracking::LockFilePath;
using Norvex::Tracking::SenderRunLock;
using Norvex::Tracking::StatisticsManager;
using Norvex::Tracking::StatisticsManagerImpl;
using Norvex::Tracking::TraceableEvent;
using Result = Norvex::Tracking::INetworkManager::PackageResult;

constexpr int Limit = StatisticsManagerImpl::PackageLimit;

QByteArray CacheTestFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList IdsIn(const QString& package)
{
    QStringList ids;
    static const QRegularExpression id(QStringLiteral("name=\"id\" type=\"\\w+\" value=\"([^\"]*)\""));
    for (auto it = id.globalMatch(package); it.hasNext();)
        ids << it.next().captured(1);
    return ids;
}

// A delivery object over a folder of its own, with a network client the test answers.
class Rig
{
public:
    Rig()
        : folder(temp.path())
        , impl(std::make_unique<StatisticsManagerImpl>(&owner))
    {
        QObject::connect(&owner, &StatisticsManager::finished, [this] { ++finished; });
        impl->Attach(temp.path(), std::make_unique<FakeNetworkManager>(net));
    }

    QString Write(const QString& id, int bytes)
    {
        const QString path = WriteDocument(folder, id + ".xml", SizedEvent(id, bytes));
        documents[id] = SizedEvent(id, bytes).ToXml();
        return path;
    }

    // Answers the oldest unanswered package and lets whatever follows from it happen.
    void Answer(bool delivered) { Answer(delivered ? Result::Delivered : Result::Failed); }
    void Answer(Result result)
    {
        ASSERT_FALSE(net->callbacks.isEmpty());
        const int packages = net->packages.size();
        const int ended = finished;
        net->callbacks.takeFirst()(result);
        FakeHttpServer::WaitUntil(
            [&] { return net->packages.size() > packages || finished > ended; }, 5000);
    }

    // Runs a chain to its end: packages holding one of `refused` ids are refused, the others
    // delivered.
    void DeliverAllRefusing(const QStringList& refused)
    {
        impl->SendNext();
        while (finished == 0 && !net->callbacks.isEmpty()) {
            const QString package = net->packages.at(net->packages.size() - net->callbacks.size());
            bool refuse = false;
            for (const QString& id : IdsIn(package))
                refuse = refuse || refused.contains(id);
            Answer(refuse ? Result::Refused : Result::Delivered);
        }
        FakeHttpServer::Drain(30);
    }

    QStringList Rejected() const { return QDir(folder.filePath("rejected")).entryList(QDir::Files, QDir::Name); }

    // Runs a chain to its end, every package delivered.
    void DeliverAll()
    {
        impl->SendNext();
        while (finished == 0 && !net->callbacks.isEmpty())
            Answer(true);
        FakeHttpServer::Drain(30);
    }

    QStringList DeliveredIds() const
    {
        QStringList ids;
        for (const QString& package : net->packages)
            ids << IdsIn(package);
        return ids;
    }

    QStringList Entries() const { return folder.entryList(QDir::Files, QDir::Name); }

    QTemporaryDir temp;
    QDir folder;
    StatisticsManager owner;
    int finished = 0;
    std::shared_ptr<FakeNetworkManager::State> net = std::make_shared<FakeNetworkManager::State>();
    std::unique_ptr<StatisticsManagerImpl> impl;
    QMap<QString, QString> documents;
};

TEST(Delivery, PackageClosesBelowTheLimit)
{
    struct Case
    {
        const char* name;
        QList<int> sizes;
        int taken;
    };
    const Case cases[] = {
        {"exactly at the limit is not added", {25088, Limit - 25088}, 1},
        {"one byte below is added", {25088, Limit - 25088 - 1}, 2},
        {"oversized first travels alone", {Limit + 5000, 200, 200}, 1},
        {"first exactly at the limit travels alone", {Limit, 200}, 1},
        {"oversized later closes the package", {200, Limit + 5000, 200}, 1},
        {"small ones share a package", {200, 300, 400}, 3},
        {"a document of megabytes is parsed as it is read", {3 << 20, 200}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QStringList files;
        QString expected;
        for (int i = 0; i < c.sizes.size(); ++i) {
            files << rig.Write(QString::number(i), c.sizes[i]);
            ASSERT_EQ(rig.documents[QString::number(i)].toUtf8().size(), c.sizes[i]);
            if (i < c.taken)
                expected += rig.documents[QString::number(i)];
        }

        ASSERT_TRUE(rig.impl->SendBatch(files));
        ASSERT_EQ(rig.net->packages.size(), 1);
        EXPECT_EQ(rig.net->packages[0], expected);
        for (int i = 0; i < files.size(); ++i) {
            EXPECT_TRUE(QFile::exists(files[i])) << "document " << i;
            EXPECT_EQ(HasLockFile(files[i]), i < c.taken) << "document " << i;
        }

        rig.Answer(Result::Delivered);
        // The next cycle may have taken the rest by now; only the first package is judged.
        // Delivered documents go on a thread of their own, soon after the answer.
        const auto firstPackageGone = [&] {
            for (int i = 0; i < c.taken; ++i) {
                if (QFile::exists(files[i]) || HasLockFile(files[i]))
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(FakeHttpServer::WaitUntil(firstPackageGone, 5000));
    }
}

TEST(Delivery, ChainDeliversEveryDocumentOnceListingTheBacklogOnce)
{
    Rig rig;
    for (int i = 0; i < 60; ++i)
        rig.Write(QStringLiteral("doc-%1").arg(i), 3000);
    QStringList listed;
    for (const QString& name : Norvex::Tracking::CacheFolder::ListUnlockedDocumentNames(rig.folder.path()))
        listed << name.chopped(4);
    VerboseLogging verbose;
    LogCapture log;
    rig.DeliverAll();

    EXPECT_EQ(rig.finished, 1);
    QStringList ids = rig.DeliveredIds();
    // Read on several threads, sent in the listing's order.
    EXPECT_EQ(ids, listed);
    EXPECT_EQ(ids.size(), 60);
    ids.removeDuplicates();
    EXPECT_EQ(ids.size(), 60);
    EXPECT_GT(rig.net->packages.size(), 3);
    for (const QString& package : rig.net->packages)
        EXPECT_LT(package.toUtf8().size(), Limit);
    EXPECT_TRUE(rig.Entries().isEmpty()) << rig.Entries().join(' ').toStdString();
    // One listing of the backlog plus the empty one that ends the chain.
    EXPECT_EQ(log.CountStartingWith("Find file: "), 60);
}

TEST(Delivery, LaterDocumentsAreTakenByTheNextScanAndVanishedOnesSkipped)
{
    Rig rig;
    // More than are read ahead of the package in flight, one per package.
    const int listed = Norvex::Tracking::ReadAhead::Window + 6;
    QStringList expected;
    for (int i = 0; i < listed; ++i) {
        expected << QStringLiteral("doc-%1").arg(i);
        rig.Write(expected.last(), 30000);
    }
    VerboseLogging verbose;
    LogCapture log;
    rig.impl->SendNext();
    ASSERT_EQ(rig.net->packages.size(), 1);

    // While the first is in flight, another sender delivers one and the host adds one. The
    // other sender takes, as senders do, only a document whose lock it could make: those read
    // ahead are locked already while the first is on its way, and the reading threads may
    // still be taking more meanwhile.
    QString vanished;
    for (const QString& id : expected) {
        const QString path = rig.folder.filePath(id + ".xml");
        LockFileGuard taken = CreateLockFile(path);
        if (taken.IsLocked()) {
            vanished = id;
            ASSERT_TRUE(QFile::remove(path));
            break;
        }
    }
    ASSERT_FALSE(vanished.isEmpty());
    rig.Write("late", 30000);

    while (rig.finished == 0 && !rig.net->callbacks.isEmpty())
        rig.Answer(true);
    FakeHttpServer::Drain(30);

    EXPECT_EQ(rig.finished, 1);
    QStringList ids = rig.DeliveredIds();
    ids.sort();
    expected.removeAll(vanished);
    expected << "late";
    expected.sort();
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(log.CountStartingWith("Find file: "), listed + 1);
    EXPECT_TRUE(rig.Entries().isEmpty());
}

TEST(Delivery, FailedPackageKeepsItsDocumentsUnlockedAndEndsTheChainOnce)
{
    Rig rig;
    const QStringList files = {rig.Write("a", 200), rig.Write("b", 200), rig.Write("c", 200)};
    rig.impl->SendNext();
    ASSERT_EQ(rig.net->packages.size(), 1);
    for (const QString& file : files)
        EXPECT_TRUE(HasLockFile(file));

    rig.Answer(false);
    FakeHttpServer::Drain(30);
    EXPECT_EQ(rig.finished, 1);
    EXPECT_EQ(rig.net->packages.size(), 1);
    EXPECT_EQ(rig.Entries(), (QStringList{"a.xml", "b.xml", "c.xml"}));
    EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::PackageFailed);
}

TEST(Delivery, RefusedPackageIsSentOneByOneAndOnlyTheRefusedDocumentIsSetAside)
{
    struct Case
    {
        const char* name;
        QList<QPair<QString, int>> documents;
        QStringList refused;
    };
    const Case cases[] = {
        {"poison shares a package", {{"a", 300}, {"poison", 5000}, {"b", 300}, {"c", 300}}, {"poison"}},
        {"poison travels alone", {{"a", 300}, {"poison", Limit + 100}, {"b", 300}}, {"poison"}},
        {"two poisons among many",
         {{"a", 3000}, {"p1", 3000}, {"b", 3000}, {"c", 3000}, {"p2", 3000}, {"d", 3000}, {"e", 3000}},
         {"p1", "p2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QStringList ordinary;
        for (const auto& document : c.documents) {
            rig.Write(document.first, document.second);
            if (!c.refused.contains(document.first))
                ordinary << document.first;
        }
        LogCapture log;
        rig.DeliverAllRefusing(c.refused);

        EXPECT_EQ(rig.finished, 1);
        EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::Delivered);
        QStringList delivered;
        for (int i = 0; i < rig.net->packages.size(); ++i) {
            bool refused = false;
            for (const QString& id : IdsIn(rig.net->packages[i]))
                refused = refused || c.refused.contains(id);
            if (!refused)
                delivered << IdsIn(rig.net->packages[i]);
        }
        delivered.sort();
        EXPECT_EQ(delivered, ordinary) << "each ordinary document delivered once";
        EXPECT_TRUE(rig.Entries().isEmpty()) << rig.Entries().join(' ').toStdString();
        QStringList rejected;
        for (const QString& id : c.refused)
            rejected << id + ".xml";
        rejected.sort();
        EXPECT_EQ(rig.Rejected(), rejected);
        for (const QString& id : c.refused) {
            const std::string line = "Document refused by the server, set aside: " + rig.folder.filePath(id + ".xml").toStdString()
                + " -> " + rig.folder.filePath("rejected/" + id + ".xml").toStdString();
            EXPECT_EQ(log.CountStartingWith(line), 1) << line;
        }
    }
}

TEST(Delivery, ServerRefusingEverythingSetsNothingAside)
{
    Rig rig;
    for (const char* id : {"a", "b", "c"})
        rig.Write(id, 300);
    LogCapture log;
    rig.DeliverAllRefusing({"a", "b", "c"});

    EXPECT_EQ(rig.finished, 1);
    EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::PackageFailed);
    // Without one delivered package the refusals may be the server's fault: nothing moves.
    EXPECT_EQ(rig.Entries(), (QStringList{"a.xml", "b.xml", "c.xml"}));
    EXPECT_TRUE(rig.Rejected().isEmpty());
    EXPECT_EQ(log.CountStartingWith("Document refused by the server, kept for a later run: "), 3);
    EXPECT_EQ(rig.net->packages.size(), 4) << "the package, then each document once";
}

// A server that takes one package and then refuses everything (a moved endpoint), one that
// refuses everything from the start, and one that refuses many single documents among those
// it takes: the refusals are judged by what the server did, few documents are set aside, and
// a run that did not deliver everything ends as failed.
TEST(Delivery, RefusalsAreJudgedByWhatTheServerDid)
{
    struct Case
    {
        const char* name;
        int documents;
        std::function<bool(int package, const QStringList& ids)> refuse;
        int maxRejected;
        int maxPosts;
    };
    const Case cases[] = {
        {"takes one package, then 404 to everything", 60, [](int package, const QStringList&) { return package > 0; },
         0, 40},
        {"refuses everything", 60, [](int, const QStringList&) { return true; }, 0, 30},
        {"refuses a third of the documents among others it takes", 30,
         [](int, const QStringList& ids) {
             for (const QString& id : ids) {
                 if (id.mid(1).toInt() % 3 == 0)
                     return true;
             }
             return false;
         },
         RefusalPolicy::MaxSetAsidePerRun, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (int i = 0; i < c.documents; ++i)
            rig.Write(QStringLiteral("d%1").arg(i, 3, 10, QLatin1Char('0')), 3000);
        rig.impl->SendNext();
        while (rig.finished == 0 && !rig.net->callbacks.isEmpty()) {
            const int index = rig.net->packages.size() - rig.net->callbacks.size();
            const bool refused = c.refuse(index, IdsIn(rig.net->packages.at(index)));
            rig.Answer(refused ? Result::Refused : Result::Delivered);
        }
        FakeHttpServer::Drain(30);
        EXPECT_EQ(rig.finished, 1);
        EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::PackageFailed);
        EXPECT_LE(rig.Rejected().size(), c.maxRejected) << rig.Rejected().join(' ').toStdString();
        EXPECT_LE(rig.net->packages.size(), c.maxPosts);
        // Nothing the server did not take is gone.
        int left = rig.Entries().size() + rig.Rejected().size();
        for (int i = 0; i < rig.net->packages.size(); ++i) {
            if (!c.refuse(i, IdsIn(rig.net->packages.at(i))))
                left += IdsIn(rig.net->packages.at(i)).size();
        }
        EXPECT_EQ(left, c.documents);
    }
}

// An event's id is its folder's product key and version, its name and its text: the same
// four give the same id, any other differs, also when bytes move between name and text.
TEST(Delivery, AnEventIdIsTheDigestOfFolderNameAndText)
{
    const EventIdentity identity(QStringLiteral("/cache/alpha/1.0.0.0"));
    const QByteArray id = identity.EventId(QStringLiteral("1714557600000-7.xml"), QStringLiteral("<event/>"));
    EXPECT_EQ(id.size(), EventIdentity::IdLength);
    EXPECT_EQ(id, EventIdentity(QStringLiteral("/elsewhere/alpha/1.0.0.0/"))
                      .EventId(QStringLiteral("1714557600000-7.xml"), QStringLiteral("<event/>")))
        << "only the product key and version folder count";
    const QByteArray others[] = {
        EventIdentity(QStringLiteral("/cache/beta/1.0.0.0")).EventId(QStringLiteral("1714557600000-7.xml"), QStringLiteral("<event/>")),
        EventIdentity(QStringLiteral("/cache/alpha/1.0.0.1")).EventId(QStringLiteral("1714557600000-7.xml"), QStringLiteral("<event/>")),
        identity.EventId(QStringLiteral("1714557600000-8.xml"), QStringLiteral("<event/>")),
        identity.EventId(QStringLiteral("1714557600000-7.xml"), QStringLiteral("<event />")),
        identity.EventId(QStringLiteral("1714557600000-7.xml<"), QStringLiteral("event/>")),
    };
    for (const QByteArray& other : others)
        EXPECT_NE(other, id);
    EXPECT_NE(EventIdentity::PackageId({id, others[0]}), EventIdentity::PackageId({others[0], id}));
}

// Every event goes with an id that a resend repeats and no other event shares, whatever
// package it travels in; the package's id follows from its events'.
TEST(Delivery, EventIdsSurviveAResendAndDifferBetweenEvents)
{
    Rig rig;
    // Small documents: more of them than a package may name would fit in its bytes.
    for (int i = 0; i < 260; ++i)
        rig.Write(QStringLiteral("e%1").arg(i, 3, 10, QLatin1Char('0')), 150);
    const auto idsByDocument = [&rig] {
        QMap<QString, QByteArray> ids;
        for (int i = 0; i < rig.net->packages.size(); ++i) {
            const QStringList documents = IdsIn(rig.net->packages.at(i));
            const QList<QByteArray> eventIds = rig.net->eventIds.at(i).split(',');
            EXPECT_EQ(eventIds.size(), documents.size());
            EXPECT_EQ(rig.net->packageIds.at(i), EventIdentity::PackageId(eventIds));
            for (int j = 0; j < documents.size() && j < eventIds.size(); ++j) {
                EXPECT_EQ(eventIds.at(j).size(), EventIdentity::IdLength);
                ids.insert(documents.at(j), eventIds.at(j));
            }
        }
        return ids;
    };
    // Sent in packages and failed, then sent again one at a time after a refusal.
    rig.impl->SendNext();
    rig.Answer(Result::Refused);
    while (rig.finished == 0 && !rig.net->callbacks.isEmpty())
        rig.Answer(Result::Failed);
    const QMap<QString, QByteArray> first = idsByDocument();
    ASSERT_GT(rig.net->packages.size(), 1);
    // A later run over the same folder sends them again.
    const int sent = rig.net->packages.size();
    rig.finished = 0;
    rig.impl->SendNext();
    while (rig.finished == 0 && !rig.net->callbacks.isEmpty())
        rig.Answer(Result::Delivered);
    QMap<QString, QByteArray> second;
    for (int i = sent; i < rig.net->packages.size(); ++i) {
        const QStringList documents = IdsIn(rig.net->packages.at(i));
        const QList<QByteArray> eventIds = rig.net->eventIds.at(i).split(',');
        for (int j = 0; j < documents.size() && j < eventIds.size(); ++j)
            second.insert(documents.at(j), eventIds.at(j));
    }
    EXPECT_EQ(second.size(), 260);
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        EXPECT_EQ(second.value(it.key()), it.value()) << it.key().toStdString();
    const QList<QByteArray> all = second.values();
    EXPECT_EQ(QSet<QByteArray>(all.begin(), all.end()).size(), 260) << "no two events share an id";
    for (const QString& package : rig.net->packages)
        EXPECT_LE(IdsIn(package).size(), StatisticsManagerImpl::MaxPackageEvents);
}

TEST(Delivery, FailureWhileRetryingOneByOneKeepsEverything)
{
    Rig rig;
    for (const char* id : {"a", "b", "c"})
        rig.Write(id, 300);
    rig.impl->SendNext();
    rig.Answer(Result::Refused);
    ASSERT_EQ(rig.net->packages.size(), 2);
    EXPECT_EQ(IdsIn(rig.net->packages[1]).size(), 1);
    rig.Answer(Result::Failed);
    FakeHttpServer::Drain(30);
    EXPECT_EQ(rig.finished, 1);
    EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::PackageFailed);
    EXPECT_EQ(rig.Entries(), (QStringList{"a.xml", "b.xml", "c.xml"}));
    EXPECT_TRUE(rig.Rejected().isEmpty());
}

TEST(Delivery, OversizedDocumentIsSetAsideUnread)
{
    Rig rig;
    rig.Write("small", 300);
    // Valid XML that would parse, but is too large to be read whole.
    QByteArray huge = SizedEvent("huge", 1000).ToXml().toUtf8();
    huge.insert(huge.indexOf("value=\"p") + 7, QByteArray(StatisticsManagerImpl::MaxDocumentBytes, 'p'));
    const QString hugePath = WriteFile(rig.folder.filePath("huge.xml"), huge);
    ASSERT_GT(QFileInfo(hugePath).size(), StatisticsManagerImpl::MaxDocumentBytes);
    LogCapture log;
    rig.DeliverAll();

    EXPECT_EQ(rig.finished, 1);
    EXPECT_EQ(rig.DeliveredIds(), QStringList{"small"});
    EXPECT_TRUE(rig.Entries().isEmpty()) << rig.Entries().join(' ').toStdString();
    EXPECT_EQ(rig.Rejected(), QStringList{"huge.xml"});
    EXPECT_EQ(QFileInfo(rig.folder.filePath("rejected/huge.xml")).size(), huge.size());
    EXPECT_EQ(log.CountStartingWith("Document larger than 16 MiB, set aside: " + hugePath.toStdString()), 1);
}

TEST(Delivery, LinksAndOtherNonRegularFilesAreNeitherReadNorDeleted)
{
    Rig rig;
    rig.Write("own", 300);
    QTemporaryDir elsewhere;
    const QString outsideGood = WriteDocument(QDir(elsewhere.path()), "outside.xml", SizedEvent("outside", 300));
    const QString outsideBroken = WriteFile(QDir(elsewhere.path()).filePath("broken.xml"), "<event");
    ASSERT_TRUE(QFile::link(outsideGood, rig.folder.filePath("link.xml")));
    ASSERT_TRUE(QFile::link(outsideBroken, rig.folder.filePath("link-broken.xml")));
    ASSERT_TRUE(QFile::link(elsewhere.path() + "/missing.xml", rig.folder.filePath("dangling.xml")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(rig.folder.filePath("fifo.xml")).constData(), 0600), 0);
    rig.DeliverAll();

    EXPECT_EQ(rig.finished, 1);
    EXPECT_EQ(rig.DeliveredIds(), QStringList{"own"});
    for (const char* name : {"link.xml", "link-broken.xml", "dangling.xml", "fifo.xml"})
        EXPECT_TRUE(QFileInfo(rig.folder.filePath(name)).isSymLink() || QFileInfo::exists(rig.folder.filePath(name)))
            << name;
    EXPECT_TRUE(QFile::exists(outsideGood));
    EXPECT_TRUE(QFile::exists(outsideBroken));
    EXPECT_TRUE(rig.Rejected().isEmpty());
}

TEST(Delivery, DocumentsArrivingAtTheEndOfARunAreNeverLeftWaiting)
{
    // A host stores a document and starts a sender, which sees our run lock and ends: the
    // document is either ours, or the lock's next holder takes it.
    for (const bool newcomerTakesTheLock : {false, true}) {
        SCOPED_TRACE(newcomerTakesTheLock ? "newcomer takes the lock" : "lock stays free");
        Rig rig;
        rig.Write("a", 300);
        ASSERT_EQ(rig.impl->TakeRunLock(), StatisticsManagerImpl::RunLock::Taken);
        ASSERT_TRUE(rig.impl->HoldsRunLock());
        const QString runLock = rig.folder.filePath(StatisticsManagerImpl::RunLockName);
        LockFileGuard newcomer;
        int released = 0;
        rig.impl->SetAfterRunLockReleased([&] {
            if (++released > 1)
                return;
            rig.Write("late", 300);
            if (newcomerTakesTheLock)
                newcomer = CreateLockFile(runLock);
        });
        rig.DeliverAll();

        EXPECT_EQ(rig.finished, 1);
        EXPECT_EQ(released, newcomerTakesTheLock ? 1 : 2);
        QStringList ids = rig.DeliveredIds();
        ids.sort();
        if (newcomerTakesTheLock) {
            EXPECT_EQ(ids, QStringList{"a"});
            EXPECT_EQ(rig.Entries(), (QStringList{"NorvexStatistics.run.lock", "late.xml"}));
            EXPECT_TRUE(newcomer.IsLocked());
        } else {
            EXPECT_EQ(ids, (QStringList{"a", "late"}));
            EXPECT_TRUE(rig.Entries().isEmpty()) << rig.Entries().join(' ').toStdString();
        }
        EXPECT_FALSE(rig.impl->HoldsRunLock());
    }
}

TEST(Delivery, AHostThatLaunchesNoSenderWhileTheRunLockIsHeldLeavesNothingWaiting)
{
    // The host stores a document, then looks at the run lock: while it is held it launches
    // nothing, and the holder takes the document; once it is let go, the host launches.
    Rig rig;
    rig.Write("a", 300);
    ASSERT_EQ(rig.impl->TakeRunLock(), StatisticsManagerImpl::RunLock::Taken);
    rig.impl->SendNext();
    ASSERT_EQ(rig.net->callbacks.size(), 1);
    rig.Write("in-flight", 300);
    EXPECT_TRUE(SenderRunLock::IsHeld(rig.folder.path()));
    int released = 0;
    rig.impl->SetAfterRunLockReleased([&] {
        if (++released == 1) {
            EXPECT_FALSE(SenderRunLock::IsHeld(rig.folder.path()));
        }
    });
    while (rig.finished == 0 && !rig.net->callbacks.isEmpty())
        rig.Answer(true);
    Norvex::Testing::FakeHttpServer::Drain(30);

    QStringList ids = rig.DeliveredIds();
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"a", "in-flight"}));
    EXPECT_TRUE(rig.Entries().isEmpty()) << rig.Entries().join(' ').toStdString();
    EXPECT_GE(released, 1);
}

TEST(Delivery, NextPackageIsReadWhileOneIsInFlightAndReleasedWhenThatOneFails)
{
    // The second package fails while the third is filled and more are read ahead: every
    // document but the first package's stays, and none stays locked.
    for (const int bytes : {30000, 3000}) {
        SCOPED_TRACE(bytes);
        Rig rig;
        const int count = Norvex::Tracking::ReadAhead::Window * 3;
        QStringList files;
        for (int i = 0; i < count; ++i)
            files << rig.Write(QStringLiteral("doc-%1").arg(i), bytes);
        rig.impl->SendNext();
        ASSERT_EQ(rig.net->packages.size(), 1);
        const auto lockedNow = [&files] {
            int locked = 0;
            for (const QString& file : files)
                locked += HasLockFile(file) ? 1 : 0;
            return locked;
        };
        const int inFlight = IdsIn(rig.net->packages[0]).size();
        EXPECT_GT(lockedNow(), inFlight) << "the package in flight and the next one";
        EXPECT_LT(lockedNow(), count) << "a bounded number read ahead";

        rig.Answer(true);
        ASSERT_EQ(rig.net->packages.size(), 2);
        rig.Answer(false);
        FakeHttpServer::Drain(30);
        EXPECT_EQ(rig.finished, 1);
        EXPECT_EQ(rig.net->packages.size(), 2) << "nothing is sent after a failed package";
        EXPECT_EQ(lockedNow(), 0);
        QStringList left;
        for (const QString& file : files) {
            if (QFileInfo::exists(file))
                left << QFileInfo(file).fileName().chopped(4);
        }
        QStringList kept = rig.DeliveredIds().mid(inFlight);
        for (const QString& id : IdsIn(rig.net->packages[0]))
            EXPECT_FALSE(left.contains(id)) << id.toStdString();
        EXPECT_EQ(left.size(), count - inFlight);
        for (const QString& id : kept)
            EXPECT_TRUE(left.contains(id)) << id.toStdString();
        EXPECT_EQ(rig.folder.entryList({"*.lock"}, QDir::Files | QDir::Hidden), QStringList());
    }
}

TEST(Delivery, UnparsableDocumentsAreDeletedUnlessSomeoneElseHoldsThem)
{
    Rig rig;
    rig.Write("good", 200);
    WriteFile(rig.folder.filePath("trailing.xml"),
              SizedEvent("trailing", 200).ToXml().toUtf8() + QByteArray("\0<junk", 6));
    const QPair<const char*, QByteArray> broken[] = {
        {"cut.xml", "\n<event name=\"x\">\n    <param"},
        {"empty.xml", ""},
        {"text.xml", "not xml at all"},
        {"two.xml", "<event name=\"a\"/><event name=\"b\"/>"},
    };
    for (const auto& file : broken)
        WriteFile(rig.folder.filePath(file.first), file.second);
    const QString heldBroken = WriteFile(rig.folder.filePath("held-broken.xml"), "<event");
    const QString heldGood = rig.Write("held", 200);
    LockFileGuard brokenLock = CreateLockFile(heldBroken);
    LockFileGuard goodLock = CreateLockFile(heldGood);
    ASSERT_TRUE(brokenLock.IsLocked() && goodLock.IsLocked());

    rig.DeliverAll();

    EXPECT_EQ(rig.finished, 1);
    QStringList ids = rig.DeliveredIds();
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"good", "trailing"}));
    // Only what others hold is left, still under their locks.
    EXPECT_EQ(rig.Entries(), (QStringList{"held-broken.xml", "held-broken.xml.lock", "held.xml",
                                          "held.xml.lock"}));
}

TEST(Delivery, SendingNotAllowedEndsAtOnceTouchingNothing)
{
    Rig rig;
    rig.Write("a", 200);
    rig.net->allowed = false;
    rig.impl->SendNext();
    EXPECT_EQ(rig.finished, 1);
    EXPECT_TRUE(rig.net->packages.isEmpty());
    EXPECT_EQ(rig.Entries(), QStringList{"a.xml"});
}

TEST(Delivery, DestroyedMidChainCallsNothingAndLeavesDocumentsUnlocked)
{
    for (const bool inFlight : {false, true}) {
        SCOPED_TRACE(inFlight ? "package in flight" : "next cycle pending");
        Rig rig;
        for (const char* id : {"a", "b"})
            rig.Write(id, 30000);
        rig.impl->SendNext();
        ASSERT_EQ(rig.net->packages.size(), 1);
        if (!inFlight)
            rig.net->callbacks.takeFirst()(true); // schedules the next cycle

        rig.impl.reset();
        FakeHttpServer::Drain(50);
        EXPECT_TRUE(rig.net->destroyed);
        EXPECT_EQ(rig.finished, 0);
        EXPECT_EQ(rig.net->packages.size(), 1);
        EXPECT_EQ(rig.Entries().size(), inFlight ? 2 : 1) << rig.Entries().join(' ').toStdString();
        for (const QString& entry : rig.Entries())
            EXPECT_FALSE(entry.endsWith(".lock")) << entry.toStdString();
    }
}

TEST(Delivery, ClearLocksRemovesOnlyLocksWhoseOwnerHasEnded)
{
    Rig rig;
    const QString stale = rig.Write("stale", 200);
    const QString live = rig.Write("live", 200);
    // What a killed process leaves: its text, but no owner holding it any more.
    WriteFile(LockFilePath(stale), "4194305\nNorvexStatistics\nhost\n");
    // Locks without a document: one left by a killed process, one a live host holds while it
    // is about to create its document.
    const QString orphan = WriteFile(rig.folder.filePath("gone.xml.lock"), "4194305\nx\nhost\n");
    const QString coming = rig.folder.filePath("coming.xml");
    LockFileGuard comingLock = CreateLockFile(coming);
    LockFileGuard liveLock = CreateLockFile(live);
    ASSERT_TRUE(liveLock.IsLocked());
    ASSERT_TRUE(comingLock.IsLocked());

    rig.impl->ClearLocks();
    EXPECT_FALSE(HasLockFile(stale));
    EXPECT_TRUE(HasLockFile(live));
    EXPECT_FALSE(QFile::exists(orphan));
    EXPECT_TRUE(HasLockFile(coming));

    rig.DeliverAll();
    EXPECT_EQ(rig.DeliveredIds(), QStringList{"stale"});
    EXPECT_TRUE(QFile::exists(live));
}

TEST(Delivery, ConsentWithdrawnMidRunStopsBeforeTheNextPackage)
{
    using Norvex::Tracking::ConsentMarker;
    using Norvex::Tracking::TrackingConsent;
    for (const TrackingConsent consent : {TrackingConsent::Pending, TrackingConsent::Revoked}) {
        Rig rig;
        // One document per package, so the run has more to send after the first, and more than
        // are read ahead of it.
        const int count = Norvex::Tracking::ReadAhead::Window + 4;
        for (int i = 0; i < count; ++i)
            rig.Write(QStringLiteral("%1-1").arg(100 + i), Limit * 2 / 3);
        rig.impl->SendNext();
        ASSERT_EQ(rig.net->packages.size(), 1);

        ASSERT_TRUE(ConsentMarker::Write(rig.folder.path(), consent));
        rig.Answer(true);
        FakeHttpServer::Drain(30);
        EXPECT_EQ(rig.net->packages.size(), 1) << "nothing is posted after the withdrawal";
        EXPECT_EQ(rig.finished, 1);
        EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::NoConsent);
        // The first package went; the others stay unlocked, or are gone with a revocation.
        const QStringList entries = rig.Entries();
        EXPECT_EQ(entries.filter(QStringLiteral(".xml")).size(), consent == TrackingConsent::Revoked ? 0 : count - 1);
        EXPECT_TRUE(entries.filter(QStringLiteral(".lock")).isEmpty());
        EXPECT_TRUE(entries.contains(QStringLiteral("CONSENT")));
    }
}

// Whatever ends the run, a revocation that came while its documents were held does not leave
// them for a later run with consent given to send: the ones in flight go once released.
TEST(Delivery, RevocationDuringAFailingPackageDeletesWhatTheRunHeld)
{
    using Norvex::Tracking::ConsentMarker;
    using Norvex::Tracking::TrackingConsent;
    for (const Result outcome : {Result::Failed, Result::Delivered}) {
        Rig rig;
        for (const char* id : {"100-1", "101-1", "102-1"})
            rig.Write(QString::fromLatin1(id), 300);
        LogCapture log;
        rig.impl->SendNext();
        ASSERT_EQ(rig.net->packages.size(), 1);
        // What the host's purge does at the revocation: the documents in flight are held.
        ASSERT_TRUE(ConsentMarker::Write(rig.folder.path(), TrackingConsent::Revoked));
        int deleted = 0;
        int locked = 0;
        ConsentMarker::PurgeDocuments(rig.folder.path(), deleted, locked);
        ASSERT_EQ(locked, 3);

        rig.Answer(outcome);
        FakeHttpServer::Drain(30);
        EXPECT_EQ(rig.finished, 1);
        EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::NoConsent);
        EXPECT_EQ(rig.Entries(), QStringList{QStringLiteral("CONSENT")});
        EXPECT_EQ(log.CountStartingWith("Tracking consent revoked: sending stopped, "), 1);
    }
}

// A document whose lock name is taken by something no owner can release stays, and is told
// once a run, not once a cycle nor never.
TEST(Delivery, DocumentBlockedByWhatIsNoLockIsToldOncePerRun)
{
    Rig rig;
    const QString blocked = rig.Write("blocked", 300);
    rig.Write("free", 300);
    ASSERT_TRUE(QDir().mkdir(LockFilePath(blocked)));
    LogCapture log;
    rig.DeliverAll();
    EXPECT_EQ(rig.DeliveredIds(), QStringList{"free"});
    EXPECT_TRUE(QFile::exists(blocked));
    const std::string line = "Document blocked by something that is not a lock at " + LockFilePath(blocked).toStdString()
        + ", left in place: " + blocked.toStdString();
    EXPECT_EQ(log.CountStartingWith(line), 1);
}

// The run lock is judged as document locks are: a live holder is a regular file it made and
// holds; anything else standing at the name is cleared, and what cannot be cleared ends the
// run as a failure naming the path, rather than every later sender ending as if another
// delivered.
TEST(Delivery, WhatStandsAtTheRunLockIsJudged)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString& lock, const QString& outside)> make;
        StatisticsManagerImpl::RunLock expected;
    };
    const Case cases[] = {
        {"dangling link", [](const QString& lock, const QString& outside) { QFile::link(outside + "/gone", lock); },
         StatisticsManagerImpl::RunLock::Taken},
        {"link to a file", [](const QString& lock, const QString& outside) { QFile::link(outside + "/file", lock); },
         StatisticsManagerImpl::RunLock::Taken},
        {"empty folder", [](const QString& lock, const QString&) { QDir().mkdir(lock); },
         StatisticsManagerImpl::RunLock::Taken},
        {"pipe", [](const QString& lock, const QString&) { ::mkfifo(QFile::encodeName(lock).constData(), 0600); },
         StatisticsManagerImpl::RunLock::Taken},
        {"ended sender's lock", [](const QString& lock, const QString&) { WriteFile(lock, "4242\nNorvexStatistics\n"); },
         StatisticsManagerImpl::RunLock::Taken},
        // A sender killed right after making its lock: waited for until it is judged.
        {"empty lock nobody holds", [](const QString& lock, const QString&) { WriteFile(lock, ""); },
         StatisticsManagerImpl::RunLock::Taken},
        // The same, stamped a day ahead of a clock that was set back since: not young for a day.
        {"empty lock stamped ahead of the clock",
         [](const QString& lock, const QString&) {
             WriteFile(lock, "");
             QFile file(lock);
             if (file.open(QIODevice::ReadWrite))
                 file.setFileTime(QDateTime::currentDateTime().addDays(1), QFileDevice::FileModificationTime);
         },
         StatisticsManagerImpl::RunLock::Taken},
        {"folder with content",
         [](const QString& lock, const QString&) {
             QDir().mkdir(lock);
             WriteFile(lock + "/x", "x");
         },
         StatisticsManagerImpl::RunLock::Unusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QTemporaryDir outside;
        ASSERT_FALSE(WriteFile(outside.filePath("file"), "mine").isEmpty());
        const QString lock = rig.folder.filePath(QStringLiteral("NorvexStatistics.run.lock"));
        c.make(lock, outside.path());
        ASSERT_TRUE(QFileInfo(lock).isSymLink() || QFileInfo::exists(lock));
        EXPECT_EQ(rig.impl->TakeRunLock(), c.expected);
        EXPECT_EQ(rig.impl->HoldsRunLock(), c.expected == StatisticsManagerImpl::RunLock::Taken);
        EXPECT_EQ(CacheTestFile(outside.filePath("file")), "mine");
    }

    // A live sender's lock is left to it.
    Rig rig;
    const LockFileGuard live = CreateLockFile(rig.folder.filePath(StatisticsManagerImpl::RunLockName));
    ASSERT_TRUE(live.IsLocked());
    EXPECT_EQ(rig.impl->TakeRunLock(), StatisticsManagerImpl::RunLock::HeldByAnother);
}

// A file system with no room for a lock file (no inode left, a quota): the documents it holds
// are kept for a later run, and the run says so and fails instead of calling itself delivered.
TEST(Delivery, DocumentsWithNoRoomForTheirLocksAreKeptAndTheRunFails)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    Rig rig;
    // The folder and three documents: no file more.
    CacheTest::TmpfsMount mount(rig.folder.path(), 256, false, 4);
    if (!mount.IsMounted())
        GTEST_SKIP() << mount.Why().toStdString();
    QStringList kept;
    for (const char* id : {"a", "b", "c"})
        kept << rig.Write(QString::fromLatin1(id), 300);
    QFile more(rig.folder.filePath(QStringLiteral("more")));
    ASSERT_FALSE(more.open(QIODevice::WriteOnly)) << "the file system still takes files";

    LogCapture log;
    rig.impl->SendNext();
    FakeHttpServer::WaitUntil([&] { return rig.finished > 0; }, 5000);
    EXPECT_EQ(rig.finished, 1);
    EXPECT_TRUE(rig.net->packages.isEmpty());
    EXPECT_EQ(rig.impl->GetOutcome(), StatisticsManager::Outcome::PackageFailed);
    for (const QString& path : kept)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    EXPECT_EQ(log.CountStartingWith("Cannot lock documents (No space left on device): those left are kept for a later run"),
              1);
}

// A folder the sender may not write: no document could be locked or deleted, so the run ends
// as a failure naming it instead of reporting every document delivered while it took none.
TEST(Delivery, AFolderThatCannotBeWrittenEndsTheRunAsAFailure)
{
    Rig rig;
    std::optional<CacheTest::TmpfsMount> mount;
    if (::geteuid() == 0) {
        // Permissions do not stop root; a read-only file system does.
        mount.emplace(rig.folder.path(), 256);
        if (!mount->IsMounted())
            GTEST_SKIP() << "no read-only file system for the folder: " << mount->Why().toStdString();
    }
    const QString kept = rig.Write("kept", 300);
    if (mount)
        ASSERT_TRUE(mount->MakeReadOnly());
    else
        ASSERT_TRUE(QFile::setPermissions(rig.folder.path(), QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_EQ(rig.impl->TakeRunLock(), StatisticsManagerImpl::RunLock::Unusable);
    if (!mount)
        QFile::setPermissions(rig.folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_TRUE(rig.net->packages.isEmpty());
}

} // namespace
