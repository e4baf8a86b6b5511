// The backlog bound: past the limit the oldest documents go first, a locked one never, the
// "rejected" sub-folder counts too, and one line says how many went and why.
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/BacklogTrimmer_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "manager/GlogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include <sys/stat.h>


using namespace Norvex::Tracking;
using CacheTest::EntryNames;
using CacheTest::MakeEvent;
using CacheTest::WriteFile;
using CacheTest::WriteFileStoredAfter;

namespace {

constexpr qint64 Stamp = 1577836800000;

class CacheLimitTest : public CacheTest::ProductFolderTest
{
protected:
    QString Rejected() const { return InFolder(QStringLiteral("rejected")); }

    // Every document of the folder and of its rejected folder, as "rejected/<name>" or "<name>".
    QStringList Documents() const
    {
        QStringList names = QDir(Folder()).entryList({QStringLiteral("*.xml")}, QDir::Files);
        for (const QString& name : QDir(Rejected()).entryList({QStringLiteral("*.xml")}, QDir::Files))
            names << QStringLiteral("rejected/") + name;
        names.sort();
        return names;
    }
};

TEST_F(CacheLimitTest, StoredFirstGoFirstAndLockedOnesStay)
{
    ASSERT_TRUE(QDir().mkpath(Rejected()));
    // Stored one after another, with the stamps of their names shuffled, so neither the names
    // nor the listing order say which came first (a clock set back or forward makes names
    // lie so); every fourth lies in the rejected folder. A document without a stamp in its
    // name, stored before all, goes first.
    std::vector<int> stamps(40);
    for (int i = 0; i < 40; ++i)
        stamps[i] = i;
    std::shuffle(stamps.begin(), stamps.end(), std::mt19937(7));
    std::vector<QString> byAge(40);
    QString previous = InFolder(QStringLiteral("notes.xml"));
    ASSERT_TRUE(WriteFileStoredAfter(previous, QString(), "x"));
    for (int age = 0; age < 40; ++age) {
        const QString name = QString::number(Stamp + stamps[age] * 1000) + QStringLiteral("-42.xml");
        const QString relative = age % 4 == 3 ? QStringLiteral("rejected/") + name : name;
        ASSERT_TRUE(WriteFileStoredAfter(InFolder(relative), previous, "x"));
        previous = InFolder(relative);
        byAge[age] = relative;
    }
    // Among the oldest: one held by a live owner, one behind a lock file nobody holds, one
    // in the rejected folder held too. None of them may go.
    const LockFileGuard held = CreateLockFile(InFolder(byAge[1]));
    ASSERT_TRUE(WriteFile(LockFilePath(InFolder(byAge[2])), ""));
    const LockFileGuard heldRejected = CreateLockFile(InFolder(byAge[3]));
    ASSERT_TRUE(held.IsLocked() && heldRejected.IsLocked());

    // 41 documents, limit 25: the 16 stored first and unlocked go, notes.xml first.
    QStringList expected = Documents();
    expected.removeOne(QStringLiteral("notes.xml"));
    int dropped = 1;
    for (int age = 0; dropped < 16; ++age) {
        if (age >= 1 && age <= 3)
            continue;
        expected.removeOne(byAge[age]);
        ++dropped;
    }

    GlogCapture glog;
    int found = 0;
    EXPECT_EQ(CacheFolder::EnforceLimit(Folder(), 25, &found), 16);
    EXPECT_EQ(found, 41);
    EXPECT_EQ(Documents(), expected);
    for (int age = 1; age <= 3; ++age)
        EXPECT_TRUE(QFileInfo::exists(InFolder(byAge[age]))) << byAge[age].toStdString();
    const std::string line = "Cache folder " + Folder().toStdString()
        + " held 41 documents, more than its limit of 25: deleted the 16 oldest, which were never delivered";
    EXPECT_EQ(glog.Messages(google::GLOG_ERROR), std::vector<std::string>{line});
    EXPECT_TRUE(QDir(Folder()).entryList({QStringLiteral("*.xml.lock")}, QDir::Files | QDir::Hidden).size() == 2)
        << "no lock of ours is left; the two others stay";

    // Within the limit, or no limit at all: nothing goes, nothing is logged.
    for (const int limit : {25, 40, 0}) {
        EXPECT_EQ(CacheFolder::EnforceLimit(Folder(), limit), 0) << limit;
        EXPECT_EQ(Documents(), expected);
    }
    EXPECT_EQ(glog.Messages(google::GLOG_ERROR).size(), 1u);

    // A limit the locked ones alone exceed: everything else goes, they stay.
    EXPECT_EQ(CacheFolder::EnforceLimit(Folder(), 2), 22);
    EXPECT_EQ(Documents(), (QStringList{byAge[1], byAge[2], byAge[3]}));
    EXPECT_EQ(CacheFolder::EnforceLimit(Folder() + QStringLiteral("/missing"), 1), 0);
}

// The host looks only every tenth of the limit (at least a hundred events), so the folder
// stays near the limit at the cost of one listing per hundred events.
TEST_F(CacheLimitTest, HostKeepsItsFolderNearTheLimit)
{
    m_params.cacheLimit = 150;
    EventCache cache(m_params);
    std::vector<QString> told;
    std::mutex toldMutex;
    cache.SetLimitReporter([&](const QString& line) {
        const std::lock_guard<std::mutex> hold(toldMutex);
        told.push_back(line);
    });
    const auto toldCount = [&] {
        const std::lock_guard<std::mutex> hold(toldMutex);
        return told.size();
    };
    int largest = 0;
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(cache.Store(MakeEvent(QStringLiteral("E"), Stamp + i)));
        cache.EnforceLimitWhenDue();
        cache.WaitForTrim();
        largest = std::max<int>(largest, CacheFolder::ListDocuments(Folder(), false).size());
    }
    EXPECT_LE(largest, 150 + EventCache::FullCount);
    EXPECT_EQ(toldCount(), 5u); // at 200, 300, 400, 500 and 600 documents stored
    const QStringList left = EntryNames(Folder());
    ASSERT_EQ(left.size(), 150);
    // The newest are those kept.
    EXPECT_TRUE(left.first().startsWith(QString::number(Stamp + 450) + QLatin1Char('-'))) << left.first().toStdString();

    // A backlog far beyond the limit, stored after those, is worked off a little per look,
    // not at once, and in the order it was stored, whatever the names say.
    QString previous = InFolder(left.last());
    for (int i = 0; i < 1000; ++i) {
        const QString path = InFolder(QStringLiteral("%1-1.xml").arg(Stamp - 10000 + i));
        ASSERT_TRUE(i % 100 == 0 ? WriteFileStoredAfter(path, previous, "x") : WriteFile(path, "x"));
        previous = path;
    }
    ASSERT_TRUE(WriteFileStoredAfter(InFolder(QStringLiteral("probe")), previous, "x"));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(cache.Store(MakeEvent(QStringLiteral("E"), Stamp + 600 + i)));
    cache.EnforceLimitWhenDue();
    cache.WaitForTrim();
    ASSERT_EQ(toldCount(), 6u);
    EXPECT_TRUE(told.back().endsWith(QStringLiteral(" held 1250 documents, more than its limit of 150: deleted the 200 oldest, "
                                                    "which were never delivered")))
        << told.back().toStdString();
    EXPECT_EQ(EntryNames(Folder()).size(), 1051);
    EXPECT_FALSE(QFileInfo::exists(InFolder(left.last())));
    EXPECT_FALSE(QFileInfo::exists(InFolder(QStringLiteral("%1-1.xml").arg(Stamp - 10000 + 49))));
    EXPECT_TRUE(QFileInfo::exists(InFolder(QStringLiteral("%1-1.xml").arg(Stamp - 10000 + 50))));
    ASSERT_TRUE(QDir(Folder()).removeRecursively());

    m_params.cacheLimit = 0;
    EventCache unlimited(m_params);
    bool toldUnlimited = false;
    unlimited.SetLimitReporter([&](const QString&) { toldUnlimited = true; });
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(unlimited.Store(MakeEvent(QStringLiteral("U"), Stamp + 1000 + i)));
        unlimited.EnforceLimitWhenDue();
        unlimited.WaitForTrim();
    }
    EXPECT_FALSE(toldUnlimited);
    EXPECT_EQ(EntryNames(Folder()).size(), 300);
}

// A trim asks its pause while it reads the listing, not only between deletions: told to stop
// there, it deletes nothing; never told, it trims all the way. Whoever watches the folder
// hears of it once, before the first deletion, and only when something is deleted.
TEST_F(CacheLimitTest, TrimAsksItsPauseWhileReading)
{
    ASSERT_TRUE(QDir().mkpath(Folder()));
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("%1-7.xml").arg(Stamp + i)), "x"));
    struct Case
    {
        bool goOn;
        int limit;
        int deleted;
        int left;
    };
    for (const Case& row : {Case{false, 100, 0, 300}, Case{true, 100, 200, 100}, Case{true, 100, 0, 100}}) {
        int asked = 0;
        int told = 0;
        int deletedWhenTold = -1;
        const int deleted = CacheFolder::EnforceLimit(
            Folder(), row.limit, nullptr, -1,
            [&] {
                ++asked;
                return row.goOn;
            },
            [&] {
                ++told;
                deletedWhenTold = 300 - EntryNames(Folder()).size();
            });
        EXPECT_EQ(deleted, row.deleted) << row.goOn << " " << row.left;
        EXPECT_EQ(EntryNames(Folder()).size(), row.left) << row.goOn << " " << row.left;
        EXPECT_GT(asked, row.deleted) << row.goOn << " " << row.left;
        EXPECT_EQ(told, row.deleted > 0 ? 1 : 0) << row.goOn << " " << row.left;
        if (told > 0) {
            EXPECT_EQ(deletedWhenTold, 0) << "told before the first deletion";
        }
    }
}

// The host's count of its folder is carried on by watching it; the trim's deletions, on the
// trimmer's thread, must show in the very next count, whether the folder is watched then or
// not (the trim makes the watch stop).
TEST_F(CacheLimitTest, TrimmedFolderIsCountedAgain)
{
    m_params.cacheLimit = 50;
    EventCache cache(m_params);
    qint64 stamp = Stamp;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < EventCache::FullCount + 20; ++i)
            ASSERT_TRUE(cache.Store(MakeEvent(QStringLiteral("E"), stamp++)));
        EXPECT_TRUE(cache.IsFull()) << round;
        cache.EnforceLimitWhenDue();
        cache.WaitForTrim();
        ASSERT_EQ(EntryNames(Folder()).size(), 50) << round;
        EXPECT_FALSE(cache.IsFull()) << round;
        for (int i = 0; i < EventCache::FullCount - 50; ++i)
            ASSERT_TRUE(cache.Store(MakeEvent(QStringLiteral("E"), stamp++)));
        EXPECT_TRUE(cache.IsFull()) << round << ": the folder is watched again after the trim";
        ASSERT_TRUE(QFile::remove(InFolder(EntryNames(Folder()).first())));
        EXPECT_FALSE(cache.IsFull()) << round;
    }
}

// A trim keeps out of the folder while a store is under way, yet a host that never pauses
// still gets its folder trimmed, a short turn now and then; and a trim that waits for its
// turn ends with its trimmer at once instead of working off the backlog first.
TEST_F(CacheLimitTest, TrimOutlastsEndlessStoresAndEndsWithItsTrimmer)
{
    ASSERT_TRUE(QDir().mkpath(Folder()));
    for (int i = 0; i < 13; ++i)
        ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("%1-7.xml").arg(Stamp + i)), "x"));
    {
        BacklogTrimmer trimmer(Folder(), 10);
        trimmer.TrackingBegins(); // and never ends
        trimmer.Ask(100);
        trimmer.Wait();
        EXPECT_EQ(EntryNames(Folder()).size(), 10);
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("%1-8.xml").arg(Stamp + i)), "x"));
        trimmer.Ask(2000);
    }
    EXPECT_GT(EntryNames(Folder()).size(), 900) << "the trimmer waited for its trim to end";
}

// Nothing outside the cache folder is ever deleted or moved, whatever stands at "rejected":
// a link to a folder elsewhere is neither counted, trimmed, purged nor set aside into.
TEST_F(CacheLimitTest, LinkAtRejectedLeadsNothingOutOfTheFolder)
{
    const QString outside = m_temp.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(Folder()));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(WriteFile(outside + QStringLiteral("/%1-1.xml").arg(Stamp + i), "x"));
        ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("%1-2.xml").arg(Stamp + 100 + i)), "x"));
    }
    ASSERT_TRUE(QFile::link(outside, Rejected()));
    const QStringList before = CacheTest::Snapshot(outside);

    int found = 0;
    EXPECT_EQ(CacheFolder::EnforceLimit(Folder(), 10, &found), 10);
    EXPECT_EQ(found, 20) << "what the link leads to is not counted";
    EXPECT_EQ(EntryNames(Folder()).size(), 11); // 10 documents and the link

    QString target;
    const QString document = InFolder(QStringLiteral("%1-2.xml").arg(Stamp + 119));
    EXPECT_FALSE(CacheFolder::SetAside(Folder(), document, target));
    EXPECT_TRUE(QFileInfo::exists(document));

    int deleted = 0;
    int locked = 0;
    CacheFolder::Purge(Folder(), deleted, locked);
    EXPECT_EQ(deleted, 10);
    EXPECT_EQ(CacheTest::Snapshot(outside), before);
}

// Set aside into a folder of our own: private whatever the umask.
TEST_F(CacheLimitTest, RejectedFolderIsPrivateWhateverTheUmask)
{
    ASSERT_TRUE(QDir().mkpath(Folder()));
    const QString document = InFolder(QStringLiteral("1-1.xml"));
    ASSERT_TRUE(WriteFile(document, "x"));
    const mode_t saved = ::umask(0);
    QString target;
    const bool moved = CacheFolder::SetAside(Folder(), document, target);
    ::umask(saved);
    ASSERT_TRUE(moved);
    EXPECT_EQ(target, Rejected() + QStringLiteral("/1-1.xml"));
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(Rejected()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

} // namespace
