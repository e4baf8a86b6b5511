#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace Norvex::Tracking;
using CacheTest::LockHolder;
using CacheTest::ReadFile;
using CacheTest::WriteFile;

namespace {

class LockFile : public ::testing::Test
{
protected:
    QString PathOf(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

TEST_F(LockFile, GuardOwnsTheLockExclusivelyUntilReleased)
{
    const QString document = PathOf(QStringLiteral("a.xml"));
    EXPECT_EQ(LockFilePath(document), document + QStringLiteral(".lock"));

    LockFileGuard lock = CreateLockFile(document);
    ASSERT_TRUE(lock.IsLocked());
    EXPECT_TRUE(HasLockFile(document));
    const QByteArray owner = ReadFile(LockFilePath(document));
    const QList<QByteArray> lines = owner.split('\n');
    ASSERT_EQ(lines.size(), 4) << owner.constData();
    EXPECT_EQ(lines[0], QByteArray::number(static_cast<qint64>(::getpid())));
    EXPECT_FALSE(lines[1].isEmpty());
    EXPECT_TRUE(lines[3].isEmpty()) << "the text ends with a line feed";

    // A second owner is refused and changes nothing; the live lock is never judged stale.
    LockFileGuard second = CreateLockFile(document);
    EXPECT_FALSE(second.IsLocked());
    EXPECT_FALSE(RemoveStaleLockFile(document));
    EXPECT_EQ(ReadFile(LockFilePath(document)), owner);

    // Moving hands the lock on; the moved-from guard releases nothing.
    LockFileGuard moved(std::move(lock));
    EXPECT_FALSE(lock.IsLocked());
    lock.Release();
    EXPECT_TRUE(HasLockFile(document));

    // Assigning over a held guard releases what it held.
    LockFileGuard other = CreateLockFile(PathOf(QStringLiteral("b.xml")));
    ASSERT_TRUE(other.IsLocked());
    other = std::move(moved);
    EXPECT_FALSE(HasLockFile(PathOf(QStringLiteral("b.xml"))));
    EXPECT_TRUE(HasLockFile(document));

    RemoveLockFile(other);
    EXPECT_FALSE(other.IsLocked());
    EXPECT_FALSE(HasLockFile(document));
    RemoveLockFile(other);

    {
        const LockFileGuard scoped(document);
        EXPECT_TRUE(scoped.IsLocked());
    }
    EXPECT_FALSE(HasLockFile(document));
    EXPECT_TRUE(CacheTest::EntryNames(m_dir.path()).isEmpty());
}

TEST_F(LockFile, NoLockWhereTheLockFileCannotBeCreated)
{
    ASSERT_TRUE(WriteFile(PathOf(QStringLiteral("file")), "x"));
    const QStringList before = CacheTest::Snapshot(m_dir.path());
    for (const QString& document : {PathOf(QStringLiteral("missing/a.xml")), PathOf(QStringLiteral("file/a.xml")),
                                    QStringLiteral("/proc/self/a.xml")}) {
        const LockFileGuard lock = CreateLockFile(document);
        EXPECT_FALSE(lock.IsLocked()) << document.toStdString();
        EXPECT_FALSE(HasLockFile(document)) << document.toStdString();
        EXPECT_FALSE(RemoveStaleLockFile(document)) << document.toStdString();
    }
    EXPECT_EQ(CacheTest::Snapshot(m_dir.path()), before);
}

TEST_F(LockFile, StaleOnlyWhenNoOwnerCanStillHoldIt)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const struct
    {
        const char* name;
        const char* text;   // null: no lock file at all
        qint64 ageSeconds;
        bool stale;
    } cases[] = {
        {"no lock", nullptr, 0, false},
        {"owner's text, nobody holds it", "4242\nHost\nmachine\n", 0, true},
        {"empty and fresh: an owner may be taking it", "", 0, false},
        {"empty and recent", "", 3, false},
        {"empty and older than a few seconds", "", 30, true},
        // Stamped ahead of the clock: set back since, it would keep the lock young for as
        // long as it was set back, holding back the document (or every sender, at the run lock).
        {"empty, stamped a day ahead", "", -86400, true},
        {"empty, stamped a moment ahead", "", -2, false},
    };
    for (const auto& c : cases) {
        const QString document = PathOf(QString::fromLatin1(c.name) + QStringLiteral(".xml"));
        if (c.text) {
            QFile lock(LockFilePath(document));
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
            lock.write(c.text);
            ASSERT_TRUE(lock.setFileTime(QDateTime::fromSecsSinceEpoch(now - c.ageSeconds),
                                         QFileDevice::FileModificationTime));
        }
        EXPECT_EQ(RemoveStaleLockFile(document), c.stale) << c.name;
        EXPECT_EQ(HasLockFile(document), c.text && !c.stale) << c.name;
    }

    // Only regular files are locks; anything else at the lock's path is left alone.
    const QString document = PathOf(QStringLiteral("odd.xml"));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("odd.xml.lock")));
    EXPECT_FALSE(RemoveStaleLockFile(document));
    EXPECT_TRUE(HasLockFile(document));
    ASSERT_TRUE(QDir(m_dir.path()).rmdir(QStringLiteral("odd.xml.lock")));
    ASSERT_TRUE(QFile::link(PathOf(QStringLiteral("elsewhere")), LockFilePath(document)));
    EXPECT_TRUE(HasLockFile(document)) << "a dangling link still blocks the name";
    EXPECT_FALSE(RemoveStaleLockFile(document));
    EXPECT_FALSE(CreateLockFile(document).IsLocked());
}

TEST_F(LockFile, LiveOwnerInAnotherProcessKeepsItsLockUntilItEnds)
{
    const QString document = PathOf(QStringLiteral("held.xml"));
    LockHolder holder(document);
    ASSERT_TRUE(holder.IsReady());
    holder.Go();
    ASSERT_EQ(holder.Answer(), QStringLiteral("locked"));

    EXPECT_TRUE(HasLockFile(document));
    EXPECT_FALSE(CreateLockFile(document).IsLocked());
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE(RemoveStaleLockFile(document));
    EXPECT_TRUE(HasLockFile(document));

    // Ending normally releases the lock; nothing is left behind.
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_FALSE(HasLockFile(document));
    EXPECT_TRUE(CacheTest::EntryNames(m_dir.path()).isEmpty());
}

TEST_F(LockFile, LockOfAKilledOwnerIsStale)
{
    const QString document = PathOf(QStringLiteral("orphan.xml"));
    LockHolder holder(document);
    ASSERT_TRUE(holder.IsReady());
    holder.Go();
    ASSERT_EQ(holder.Answer(), QStringLiteral("locked"));
    ASSERT_TRUE(holder.Kill());

    // The lock file outlives its owner, so the name stays blocked until a cleaner runs.
    ASSERT_TRUE(HasLockFile(document));
    EXPECT_FALSE(CreateLockFile(document).IsLocked());
    EXPECT_TRUE(RemoveStaleLockFile(document));
    EXPECT_FALSE(HasLockFile(document));
    EXPECT_FALSE(RemoveStaleLockFile(document));
    EXPECT_TRUE(CreateLockFile(document).IsLocked());
}

TEST_F(LockFile, ExactlyOneOfManyProcessesWinsARace)
{
    constexpr int Children = 8;
    for (int round = 0; round < 3; ++round) {
        const QString document = PathOf(QStringLiteral("race-%1.xml").arg(round));
        std::vector<std::unique_ptr<LockHolder>> holders;
        for (int i = 0; i < Children; ++i) {
            holders.push_back(std::make_unique<LockHolder>(document));
            ASSERT_TRUE(holders.back()->IsReady());
        }
        for (auto& holder : holders)
            holder->Go();
        int winners = 0;
        for (auto& holder : holders) {
            const QString answer = holder->Answer();
            ASSERT_TRUE(answer == QLatin1String("locked") || answer == QLatin1String("busy"))
                << answer.toStdString();
            winners += answer == QLatin1String("locked");
        }
        EXPECT_EQ(winners, 1) << "round " << round;
        EXPECT_FALSE(RemoveStaleLockFile(document));
        for (auto& holder : holders)
            EXPECT_EQ(holder->Finish(), 0);
        EXPECT_FALSE(HasLockFile(document));
    }
}

} // namespace
