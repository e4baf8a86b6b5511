// The backlog bound: past the limit the oldest documents go first, a locked one never, the
// "rejected" sub-folder counts too, and one line says how many went and why.
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/LockFile_p.h"
#include "manager/GlogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <utime.h>

using namespace Norvex::Tracking;
using CacheTest::EntryNames;
using CacheTest::MakeEvent;
using CacheTest::WriteFile;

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

TEST_F(CacheLimitTest, OldestGoFirstAndLockedOnesStay)
{
    ASSERT_TRUE(QDir().mkpath(Rejected()));
    // Stamps 0..39 written in a shuffled order, so the listing order says nothing about age;
    // every fourth lies in the rejected folder.
    std::vector<int> ages(40);
    for (int i = 0; i < 40; ++i)
        ages[i] = i;
    std::shuffle(ages.begin(), ages.end(), std::mt19937(7));
    std::vector<QString> byAge(40);
    for (const int age : ages) {
        const QString name = QString::number(Stamp + age * 1000) + QStringLiteral("-42.xml");
        const QString relative = age % 4 == 3 ? QStringLiteral("rejected/") + name : name;
        ASSERT_TRUE(WriteFile(InFolder(relative), "x"));
        byAge[age] = relative;
    }
    // A document without a time stamp in its name is dated by its file: older than all.
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("notes.xml")), "x"));
    struct utimbuf old{1000, 1000};
    ASSERT_EQ(::utime(QFile::encodeName(InFolder(QStringLiteral("notes.xml"))).constData(), &old), 0);
    // Among the oldest: one held by a live owner, one behind a lock file nobody holds, one
    // in the rejected folder held too. None of them may go.
    const LockFileGuard held = CreateLockFile(InFolder(byAge[1]));
    ASSERT_TRUE(WriteFile(LockFilePath(InFolder(byAge[2])), ""));
    const LockFileGuard heldRejected = CreateLockFile(InFolder(byAge[3]));
    ASSERT_TRUE(held.IsLocked() && heldRejected.IsLocked());

    // 41 documents, limit 25: the 16 oldest unlocked go, notes.xml first.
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
    int largest = 0;
    int trims = 0;
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(cache.Store(MakeEvent(QStringLiteral("E"), Stamp + i)));
        if (!cache.EnforceLimitWhenDue().isEmpty())
            ++trims;
        largest = std::max<int>(largest, CacheFolder::ListDocuments(Folder(), false).size());
    }
    EXPECT_LE(largest, 150 + EventCache::FullCount);
    EXPECT_EQ(trims, 5); // at 200, 300, 400, 500 and 600 documents stored
    const QStringList left = EntryNames(Folder());
    ASSERT_EQ(left.size(), 150);
    // The newest are those kept.
    EXPECT_TRUE(left.first().startsWith(QString::number(Stamp + 450) + QLatin1Char('-'))) << left.first().toStdString();

    // A backlog far beyond the limit is worked off a little per look, not at once.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("%1-1.xml").arg(Stamp - 10000 + i)), "x"));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(cache.Store(MakeEvent(QStringLiteral("E"), Stamp + 600 + i)));
    const QString line = cache.EnforceLimitWhenDue();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" held 1250 documents, more than its limit of 150: deleted the 200 oldest, "
                                             "which were never delivered")))
        << line.toStdString();
    EXPECT_EQ(EntryNames(Folder()).size(), 1050);
    EXPECT_FALSE(QFileInfo::exists(InFolder(QStringLiteral("%1-1.xml").arg(Stamp - 10000 + 199))));
    EXPECT_TRUE(QFileInfo::exists(InFolder(QStringLiteral("%1-1.xml").arg(Stamp - 10000 + 200))));
    ASSERT_TRUE(QDir(Folder()).removeRecursively());

    m_params.cacheLimit = 0;
    EventCache unlimited(m_params);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(unlimited.Store(MakeEvent(QStringLiteral("U"), Stamp + 1000 + i)));
        EXPECT_TRUE(unlimited.EnforceLimitWhenDue().isEmpty());
    }
    EXPECT_EQ(EntryNames(Folder()).size(), 300);
}

} // namespace
