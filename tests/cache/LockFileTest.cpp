/*
 * Checks the two ways of locking a document: a lock file of its own from CreateLockFile, and a
 * second name of the document from LockFileGuard::TakeDocument. Both put their lock at
 * LockFilePath(document), so either kind shuts out the other. Guards within this process cover
 * moving, releasing and refusal, while LockHolder processes cover live owners, killed owners and
 * races. A holder takes its lock after Go, reports it through Answer and keeps it until Finish or
 * Kill, and the checks depend on that order. Folder listings and snapshots taken before and after
 * show that nothing is left behind.
 */
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Norvex::Tracking;
using CacheTest::LockHolder;
using CacheTest::ReadFile;
using CacheTest::WriteFile;

namespace {

// Each test gets a new temporary folder, so lock names from one test cannot block another.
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
    // Three lines that each end in a line feed split into four pieces, the last one empty. The
    // first is the owner's process id in decimal.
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
    // Reading the moved-from guard is intended: it must report itself unlocked, or its Release
    // would take away the lock that now belongs to the other guard.
    EXPECT_FALSE(lock.IsLocked());
    lock.Release();
    EXPECT_TRUE(HasLockFile(document));

    // Assigning over a held guard releases what it held.
    LockFileGuard other = CreateLockFile(PathOf(QStringLiteral("b.xml")));
    ASSERT_TRUE(other.IsLocked());
    other = std::move(moved);
    EXPECT_FALSE(HasLockFile(PathOf(QStringLiteral("b.xml"))));
    EXPECT_TRUE(HasLockFile(document));

    // Releasing through the free function empties the guard as well, so the repeated call below
    // finds nothing to do.
    RemoveLockFile(other);
    EXPECT_FALSE(other.IsLocked());
    EXPECT_FALSE(HasLockFile(document));
    RemoveLockFile(other);

    {
        // A guard built directly from the path takes the lock too, and its destructor gives it
        // back at the closing brace.
        const LockFileGuard scoped(document);
        EXPECT_TRUE(scoped.IsLocked());
    }
    EXPECT_FALSE(HasLockFile(document));
    // Neither a.xml nor b.xml was ever written: CreateLockFile locks a name, whether or not a
    // document stands there.
    EXPECT_TRUE(CacheTest::EntryNames(m_dir.path()).isEmpty());
}

TEST_F(LockFile, NoLockWhereTheLockFileCannotBeCreated)
{
    ASSERT_TRUE(WriteFile(PathOf(QStringLiteral("file")), "x"));
    const QStringList before = CacheTest::Snapshot(m_dir.path());
    // Three ways for creation to fail: the parent folder is missing, the parent is a regular file,
    // and the parent is in /proc, where no file can be made. A failed attempt must not look like a
    // lock afterwards, neither to HasLockFile nor to the cleaner.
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
    // Each row gives a lock file's text and age, and whether the cleaner may remove it. Text with
    // no living holder is stale at once, even at age 0, whereas an empty file gets a few seconds
    // because its owner may not have written its text yet.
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
            // The age is subtracted from the present, so a negative one lies ahead of the clock:
            // -86400 stamps the file a day in the future and -2 two seconds.
            ASSERT_TRUE(lock.setFileTime(QDateTime::fromSecsSinceEpoch(now - c.ageSeconds),
                                         QFileDevice::FileModificationTime));
        }
        EXPECT_EQ(RemoveStaleLockFile(document), c.stale) << c.name;
        // A lock remains just where one was written and not judged stale; the row with null text
        // has none before or after.
        EXPECT_EQ(HasLockFile(document), c.text && !c.stale) << c.name;
    }

    // Only regular files are locks; anything else at the lock's path is left alone.
    const QString document = PathOf(QStringLiteral("odd.xml"));
    // A folder at the lock's path blocks the name but is not a lock to clean up, so HasLockFile
    // says true while the cleaner refuses.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("odd.xml.lock")));
    EXPECT_FALSE(RemoveStaleLockFile(document));
    EXPECT_TRUE(HasLockFile(document));
    ASSERT_TRUE(QDir(m_dir.path()).rmdir(QStringLiteral("odd.xml.lock")));
    ASSERT_TRUE(QFile::link(PathOf(QStringLiteral("elsewhere")), LockFilePath(document)));
    EXPECT_TRUE(HasLockFile(document)) << "a dangling link still blocks the name";
    EXPECT_FALSE(RemoveStaleLockFile(document));
    // Creating the lock must fail here too, rather than follow the link and make its target.
    EXPECT_FALSE(CreateLockFile(document).IsLocked());
}

// Both kinds of owner: a lock file of its own, and a document's lock taken as a sender takes
// it (a second name of the document, held through the document's flock).
constexpr LockHolder::Hold OwnerKinds[] = {LockHolder::Hold::LockFile, LockHolder::Hold::Document};

const char* KindName(LockHolder::Hold hold)
{
    return hold == LockHolder::Hold::Document ? "document's own lock" : "lock file";
}

TEST_F(LockFile, LiveOwnerInAnotherProcessKeepsItsLockUntilItEnds)
{
    // Both rounds use the same document name, so the document is removed at the end of each round
    // and its lock must be gone by then.
    for (const LockHolder::Hold kind : OwnerKinds) {
        SCOPED_TRACE(KindName(kind));
        const QString document = PathOf(QStringLiteral("held.xml"));
        ASSERT_TRUE(WriteFile(document, "<event/>"));
        LockHolder holder(document, kind);
        ASSERT_TRUE(holder.IsReady());
        holder.Go();
        // Waiting for the answer makes sure the other process holds the lock before anything is
        // checked against it.
        ASSERT_EQ(holder.Answer(), QStringLiteral("locked"));

        EXPECT_TRUE(HasLockFile(document));
        // Both ways of locking are tried against each kind of owner, since a cleaner and a sender
        // may meet over the same document.
        EXPECT_FALSE(CreateLockFile(document).IsLocked());
        EXPECT_FALSE(LockFileGuard::TakeDocument(document).IsLocked());
        // Repeated attempts show that a refused cleaning does not loosen the owner's hold for the
        // next one.
        for (int attempt = 0; attempt < 3; ++attempt)
            EXPECT_FALSE(RemoveStaleLockFile(document));
        EXPECT_TRUE(HasLockFile(document));

        // Ending normally releases the lock; only the document is left.
        EXPECT_EQ(holder.Finish(), 0);
        EXPECT_FALSE(HasLockFile(document));
        EXPECT_EQ(CacheTest::EntryNames(m_dir.path()), QStringList{QStringLiteral("held.xml")});
        EXPECT_EQ(ReadFile(document), QByteArray("<event/>"));
        ASSERT_TRUE(QFile::remove(document));
    }
}

TEST_F(LockFile, LockOfAKilledOwnerIsStale)
{
    for (const LockHolder::Hold kind : OwnerKinds) {
        SCOPED_TRACE(KindName(kind));
        // The kind's number in the name keeps the two rounds apart, as the document stays in the
        // folder afterwards.
        const QString document = PathOf(QStringLiteral("orphan-%1.xml").arg(static_cast<int>(kind)));
        ASSERT_TRUE(WriteFile(document, "<event/>"));
        LockHolder holder(document, kind);
        ASSERT_TRUE(holder.IsReady());
        holder.Go();
        ASSERT_EQ(holder.Answer(), QStringLiteral("locked"));
        // A killed process runs no destructors, so its guard cannot take the lock's name out of
        // the folder.
        ASSERT_TRUE(holder.Kill());

        // The lock outlives its owner, so the document stays blocked until a cleaner runs; the
        // cleaner removes the lock and never the document.
        ASSERT_TRUE(HasLockFile(document));
        // Taking a lock does not clear a stale one on the way; both calls fail until
        // RemoveStaleLockFile has run.
        EXPECT_FALSE(CreateLockFile(document).IsLocked());
        EXPECT_FALSE(LockFileGuard::TakeDocument(document).IsLocked());
        EXPECT_TRUE(RemoveStaleLockFile(document));
        EXPECT_FALSE(HasLockFile(document));
        EXPECT_EQ(ReadFile(document), QByteArray("<event/>"));
        // With the lock gone there is nothing left to remove, and the document can be taken again.
        // The temporary guard below gives its lock back at the end of its statement.
        EXPECT_FALSE(RemoveStaleLockFile(document));
        EXPECT_TRUE(LockFileGuard::TakeDocument(document).IsLocked());
    }
}

TEST_F(LockFile, ExactlyOneOfManyProcessesWinsARace)
{
    constexpr int Children = 8;
    for (int round = 0; round < 3; ++round) {
        const QString document = PathOf(QStringLiteral("race-%1.xml").arg(round));
        ASSERT_TRUE(WriteFile(document, "<event/>"));
        // Owners of both kinds race, as a host's cleaner or trim and senders do.
        std::vector<std::unique_ptr<LockHolder>> holders;
        // Each holder must be ready before the first one is told to go; otherwise process start-up
        // would spread the attempts out and hardly any would collide. Eight children with i % 2
        // make four owners of each kind.
        for (int i = 0; i < Children; ++i) {
            holders.push_back(std::make_unique<LockHolder>(document, OwnerKinds[i % 2]));
            ASSERT_TRUE(holders.back()->IsReady());
        }
        for (auto& holder : holders)
            holder->Go();
        int winners = 0;
        // Answers are gathered from all holders before any is finished. Finishing the winner
        // earlier would free the lock, and a slower holder could then win as well.
        for (auto& holder : holders) {
            const QString answer = holder->Answer();
            ASSERT_TRUE(answer == QLatin1String("locked") || answer == QLatin1String("busy"))
                << answer.toStdString();
            winners += answer == QLatin1String("locked");
        }
        EXPECT_EQ(winners, 1) << "round " << round;
        // The winner is still running, so its lock is not stale even after seven failed attempts
        // on it.
        EXPECT_FALSE(RemoveStaleLockFile(document));
        for (auto& holder : holders)
            EXPECT_EQ(holder->Finish(), 0);
        EXPECT_FALSE(HasLockFile(document));
    }
}

TEST_F(LockFile, DocumentLockIsASecondNameOfTheDocumentHeldByItsTaker)
{
    const QString document = PathOf(QStringLiteral("a.xml"));
    ASSERT_TRUE(WriteFile(document, "<event name=\"x\"/>"));
    const QStringList before = CacheTest::Snapshot(m_dir.path());

    LockFileGuard lock = LockFileGuard::TakeDocument(document);
    ASSERT_TRUE(lock.IsLocked());
    EXPECT_TRUE(HasLockFile(document));
    struct stat documentInfo;
    struct stat lockInfo;
    ASSERT_EQ(::stat(QFile::encodeName(document).constData(), &documentInfo), 0);
    // lstat does not follow a symbolic link, so equal inode numbers mean a hard link to the
    // document and not a link pointing at it.
    ASSERT_EQ(::lstat(QFile::encodeName(LockFilePath(document)).constData(), &lockInfo), 0);
    EXPECT_EQ(lockInfo.st_ino, documentInfo.st_ino) << "no file is made for the lock";
    EXPECT_FALSE(LockFileGuard::TakeDocument(document).IsLocked());
    // The guard carries the errno of its failed attempt, here EEXIST because the lock's name is
    // taken.
    EXPECT_EQ(LockFileGuard::TakeDocument(document).Error(), EEXIST);
    EXPECT_FALSE(CreateLockFile(document).IsLocked());
    EXPECT_EQ(ClearStaleLock(document, false), StaleLock::Held);

    // The guard keeps the document open for its reader.
    char bytes[64] = {};
    ASSERT_GE(lock.DocumentDescriptor(), 0);
    // The document is 17 bytes long, and pread reads from offset 0 wherever the file position
    // stands. The zeroed buffer ends the text for the string comparison.
    EXPECT_EQ(::pread(lock.DocumentDescriptor(), bytes, sizeof bytes, 0), 17);
    EXPECT_STREQ(bytes, "<event name=\"x\"/>");

    // Handed on by a move; released, only the document is left, as it was.
    LockFileGuard moved(std::move(lock));
    // The descriptor moves along with the lock. Had the old guard kept it, two guards would own
    // one open file.
    EXPECT_EQ(lock.DocumentDescriptor(), -1);
    moved.Release();
    EXPECT_FALSE(HasLockFile(document));
    EXPECT_EQ(moved.DocumentDescriptor(), -1);
    EXPECT_EQ(CacheTest::Snapshot(m_dir.path()), before);

    // A lock file of its own is no document's.
    const LockFileGuard own = CreateLockFile(PathOf(QStringLiteral("b.xml")));
    ASSERT_TRUE(own.IsLocked());
    EXPECT_EQ(own.DocumentDescriptor(), -1);
}

// Runs TakeDocument against whatever may stand at a document's name, with a fresh folder for each
// case. The outcome tells whether a lock results and of which kind, and the error is the errno
// expected in the guard, 0 where it is locked.
TEST(DocumentLock, ByWhatStandsAtTheName)
{
    enum class Outcome
    {
        DocumentLock, // the lock is a name of the document
        OwnLockFile,  // a lock file of its own, for the reader to judge what it holds
        Refused,      // no lock, and nothing made
    };
    // Each arranges what stands at `path` in `folder`; `held` may keep a lock for the case.
    using Arrange = std::function<bool(const QString& folder, const QString& path, LockFileGuard& held)>;
    const struct
    {
        const char* name;
        Arrange arrange;
        Outcome outcome;
        int error;
    } cases[] = {
        {"a document", [](const QString&, const QString& path, LockFileGuard&) { return WriteFile(path, "<event/>"); },
         Outcome::DocumentLock, 0},
        {"an empty document", [](const QString&, const QString& path, LockFileGuard&) { return WriteFile(path, ""); },
         Outcome::DocumentLock, 0},
        {"nothing", [](const QString&, const QString&, LockFileGuard&) { return true; }, Outcome::Refused, ENOENT},
        {"a link to a document",
         [](const QString& folder, const QString& path, LockFileGuard&) {
             // The target is a whole document, so the refusal comes from the link itself and not
             // from what it leads to.
             const QString target = folder + QStringLiteral("/target");
             return WriteFile(target, "<event/>") && QFile::link(target, path);
         },
         Outcome::Refused, ELOOP},
        {"a folder", [](const QString&, const QString& path, LockFileGuard&) { return QDir().mkdir(path); },
         Outcome::OwnLockFile, 0},
        {"a pipe",
         [](const QString&, const QString& path, LockFileGuard&) {
             return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
         },
         Outcome::OwnLockFile, 0},
        {"a document the host is writing",
         [](const QString&, const QString& path, LockFileGuard& held) {
             // The lock is stored in `held` so that it outlives this function; a local guard would
             // release it before TakeDocument runs.
             held = CreateLockFile(path);
             return held.IsLocked() && WriteFile(path, "<ev");
         },
         Outcome::Refused, EEXIST},
        {"a document with a lock its owner left",
         [](const QString&, const QString& path, LockFileGuard&) {
             // No process holds this lock, yet TakeDocument still refuses: removing stale locks is
             // left to the cleaner.
             return WriteFile(path, "<event/>") && WriteFile(LockFilePath(path), "4242\nHost\nmachine\n");
         },
         Outcome::Refused, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QTemporaryDir dir;
        const QString document = dir.filePath(QStringLiteral("doc.xml"));
        // Declared after the folder, so it is destroyed first and releases its lock while the
        // folder still exists.
        LockFileGuard held;
        ASSERT_TRUE(c.arrange(dir.path(), document, held));
        // Names only: the pipe cannot be read.
        const QStringList before = CacheTest::EntryNames(dir.path());
        LockFileGuard lock = LockFileGuard::TakeDocument(document);
        EXPECT_EQ(lock.IsLocked(), c.outcome != Outcome::Refused);
        // An own lock file counts as locked but has no document descriptor, which is how a caller
        // tells the two kinds apart.
        EXPECT_EQ(lock.DocumentDescriptor() >= 0, c.outcome == Outcome::DocumentLock);
        EXPECT_EQ(lock.Error(), c.error);
        if (c.outcome == Outcome::Refused) {
            EXPECT_EQ(CacheTest::EntryNames(dir.path()), before) << "nothing made, nothing removed";
        }
        // After a refusal this releases nothing, so a lock that the case itself set up must still
        // be listed below.
        lock.Release();
        EXPECT_EQ(CacheTest::EntryNames(dir.path()), before);
    }
}

} // namespace
