/*
 * Tests a small record in a folder that holds when a wait was asked for and for how many seconds.
 * RemainingMs turns it into the time still to wait at a given moment, Write replaces it, Read
 * returns its two numbers and Clear removes it. The tests pass a fixed time instead of reading the
 * clock, so the remaining waits are exact. Malformed records and odd things at the record's name
 * must come out as no wait.
 */
#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace {

using Norvex::Tracking::RetryAfterMarker;

constexpr qint64 Now = 1700000000000; // a wall-clock time, ms since the epoch
constexpr qint64 Cap = RetryAfterMarker::MaxWaitSeconds * 1000;

QString RecordPath(const QTemporaryDir& dir)
{
    return dir.filePath(QLatin1String(RetryAfterMarker::FileName));
}

// Puts bytes in place without going through Write, so that a case can hold a record Write would
// not produce. Google Test's ASSERT macros need a function returning void, and a failure here
// leaves just this helper.
void WriteRaw(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

TEST(RetryAfterMarker, TheRecordSaysHowLongStillToWait)
{
    // What stands in the folder, and what is left of the wait at Now.
    struct Case
    {
        const char* name;
        QByteArray content; // empty: no record at all
        qint64 remainingMs;
    };
    const QByteArray now = QByteArray::number(Now);
    // What remains is the asking time plus the capped wait, less Now: asked 100000 ms ago for 120
    // s leaves 20000. The cap counts from the asking time, so a huge wait asked Cap + 1 ms ago is
    // over. The binary row gives its length of 5 because the text starts with a zero byte.
    const Case cases[] = {
        {"none", "", 0},
        {"asked now for 120 s", now + " 120\n", 120000},
        {"asked 100 s ago for 120 s", QByteArray::number(Now - 100000) + " 120\n", 20000},
        {"over", QByteArray::number(Now - 121000) + " 120\n", 0},
        {"a huge wait is held to the cap", now + " 999999999999\n", Cap},
        {"a huge wait asked long ago is over", QByteArray::number(Now - Cap - 1) + " 999999999999\n", 0},
        // The clock was set back since, or someone wrote nonsense: no wait, not an endless one.
        {"asked in the future", QByteArray::number(Now + 1) + " 120\n", 0},
        {"asked years ahead", QByteArray::number(Now + 86400000LL * 365 * 10) + " 3600\n", 0},
        {"no line end", now + " 120", 0},
        {"one number", now + "\n", 0},
        {"three numbers", now + " 120 5\n", 0},
        {"a sign", now + " -120\n", 0},
        {"not numbers", "soon later\n", 0},
        {"too many digits", "1234567890123456789 120\n", 0},
        {"too long", now + " 120\n" + QByteArray(100, ' '), 0},
        {"binary", QByteArray("\x00\xff 1\n", 5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        if (!c.content.isEmpty())
            WriteRaw(RecordPath(dir), c.content);
        EXPECT_EQ(RetryAfterMarker::RemainingMs(dir.path(), Now), c.remainingMs);
    }
}

TEST(RetryAfterMarker, WritesAPrivateRecordInOnePieceAndHoldsTheWaitToTheCap)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // With the umask cleared, the mode 0600 below can come only from Write itself. The umask
    // belongs to the whole process, so it is restored before any assertion can leave the test.
    const mode_t before = ::umask(0);
    QString error;
    const bool written = RetryAfterMarker::Write(dir.path(), Now, 120, &error);
    ::umask(before);
    ASSERT_TRUE(written) << error.toStdString();
    struct stat status {};
    ASSERT_EQ(::lstat(QFile::encodeName(RecordPath(dir)).constData(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(RetryAfterMarker::RemainingMs(dir.path(), Now + 20000), 100000);
    // Nothing but the record is left: no temporary file.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QLatin1String(RetryAfterMarker::FileName)});

    // 2^40 seconds is far above the cap, and Read must give back the capped figure with the asking
    // time unchanged. This also writes over the record already there.
    ASSERT_TRUE(RetryAfterMarker::Write(dir.path(), Now, qint64(1) << 40));
    qint64 askedAt = 0;
    qint64 seconds = 0;
    ASSERT_TRUE(RetryAfterMarker::Read(dir.path(), askedAt, seconds));
    EXPECT_EQ(askedAt, Now);
    EXPECT_EQ(seconds, RetryAfterMarker::MaxWaitSeconds);

    RetryAfterMarker::Clear(dir.path());
    EXPECT_FALSE(QFileInfo::exists(RecordPath(dir)));
    EXPECT_EQ(RetryAfterMarker::RemainingMs(dir.path(), Now), 0);
}

TEST(RetryAfterMarker, NeverFollowsWhatStandsAtItsName)
{
    // A link at the name is neither read through nor written through: it is replaced by the
    // record, and cleared as itself. A pipe is not waited on, a folder not taken for a record.
    enum class Thing
    {
        Link,
        Pipe,
        Folder,
    };
    for (const Thing thing : {Thing::Link, Thing::Pipe, Thing::Folder}) {
        SCOPED_TRACE(static_cast<int>(thing));
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString target = dir.filePath(QStringLiteral("target"));
        // The target holds a valid record with 120 s left, so reading through the link would give
        // 120000 instead of 0.
        WriteRaw(target, QByteArray::number(Now) + " 120\n");
        const QByteArray path = QFile::encodeName(RecordPath(dir));
        if (thing == Thing::Link) {
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), path.constData()), 0);
        } else if (thing == Thing::Pipe) {
            // Opening a pipe for reading normally blocks until a writer comes, so a careless read
            // would hang the test here.
            ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
        } else {
            ASSERT_TRUE(QDir(dir.path()).mkdir(QLatin1String(RetryAfterMarker::FileName)));
        }

        EXPECT_EQ(RetryAfterMarker::RemainingMs(dir.path(), Now), 0);
        const bool written = RetryAfterMarker::Write(dir.path(), Now, 30);
        // A link or a pipe gives way to the new record, but a folder makes Write fail. The 30 s
        // differ from the target's 120 s, so 30000 proves that the new record is the one read.
        EXPECT_EQ(written, thing != Thing::Folder);
        EXPECT_EQ(RetryAfterMarker::RemainingMs(dir.path(), Now), written ? 30000 : 0);
        QFile kept(target);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // The target keeps its old bytes, which shows that Write did not go through the link.
        EXPECT_EQ(kept.readAll(), QByteArray::number(Now) + " 120\n");
        // The filter names no directories, so the folder at the record's name is not listed and
        // the target stands alone.
        if (thing == Thing::Folder) {
            // What could not be written leaves no temporary file behind.
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                      QStringList{QStringLiteral("target")});
        }
    }
}

} // namespace
