// The dump file takes a whole copy of every stored document whatever other writers do: no
// lock file, fresh, old or held, makes an event wait for it or lose its copy, and appenders
// in several processes and threads never mix their bytes.
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <utime.h>

using namespace Norvex::Tracking;
using CacheTest::IsWholeDocument;
using CacheTest::LockHolder;
using CacheTest::MakeEvent;
using CacheTest::ReadFile;
using CacheTest::SplitDocuments;
using CacheTest::WriteFile;

namespace {

constexpr qint64 Stamp = 1577836800123;

class DumpFileTest : public CacheTest::ProductFolderTest
{
};

// The live writers never let go before the event is stored: had the store waited for them,
// it would never return.
TEST_F(DumpFileTest, NoLockHoldsTheCopyBack)
{
    const QString dump = m_temp.filePath(QStringLiteral("dump.log"));
    const QString lock = LockFilePath(dump);
    const struct
    {
        const char* name;
        std::function<bool(std::unique_ptr<LockHolder>&)> arrange;
    } cases[] = {
        {"no dump file yet, a fresh empty lock", [&](std::unique_ptr<LockHolder>&) { return WriteFile(lock, ""); }},
        {"a lock left by a writer that died long ago",
         [&](std::unique_ptr<LockHolder>&) {
             struct utimbuf old{1000000000, 1000000000};
             return WriteFile(lock, "999999\nHost\nmachine\n") && ::utime(QFile::encodeName(lock).constData(), &old) == 0;
         }},
        {"a live writer holding the lock file",
         [&](std::unique_ptr<LockHolder>& holder) {
             holder = std::make_unique<LockHolder>(dump);
             holder->Go();
             return holder->IsReady() && holder->Answer() == QLatin1String("locked");
         }},
        {"a live writer holding the dump file's flock",
         [&](std::unique_ptr<LockHolder>& holder) {
             holder = std::make_unique<LockHolder>(dump, LockHolder::Hold::Flock);
             holder->Go();
             return holder->IsReady() && holder->Answer() == QLatin1String("locked");
         }},
    };
    EventCache cache(m_params);
    cache.SetDumpFilePath(dump);
    QByteArray expected;
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LockHolder> holder;
        ASSERT_TRUE(c.arrange(holder));
        const QByteArray lockBefore = ReadFile(lock);

        const auto event = MakeEvent(QStringLiteral("E%1").arg(i++), Stamp);
        QString dumpError;
        EXPECT_TRUE(cache.Store(event, nullptr, &dumpError));
        EXPECT_TRUE(dumpError.isEmpty()) << dumpError.toStdString();
        expected += event->ToXml().toUtf8();
        EXPECT_EQ(ReadFile(dump), expected);
        // Another writer's lock is none of ours to judge or remove.
        EXPECT_EQ(ReadFile(lock), lockBefore);

        if (holder) {
            EXPECT_EQ(holder->Finish(), 0);
        }
        QFile::remove(lock);
    }
}

// Two processes with eight threads each append to one dump file at once.
TEST_F(DumpFileTest, ConcurrentAppendersLeaveWholeDocumentsBackToBack)
{
    constexpr int PerThread = 150;
    const QString dump = m_temp.filePath(QStringLiteral("shared/dump.log"));
    QProcess appenders[2];
    for (int p = 0; p < 2; ++p) {
        appenders[p].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        appenders[p].start(QStringLiteral(CACHE_DUMP_APPENDER), {dump, QString::number(p), QString::number(PerThread)});
        ASSERT_TRUE(appenders[p].waitForStarted(20000));
        ASSERT_TRUE(appenders[p].waitForReadyRead(20000));
        ASSERT_EQ(appenders[p].readLine().trimmed(), QByteArray("ready"));
    }
    for (QProcess& appender : appenders)
        appender.write("go\n");
    for (QProcess& appender : appenders) {
        ASSERT_TRUE(appender.waitForFinished(120000));
        EXPECT_EQ(appender.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(appender.exitCode(), 0);
    }

    QMap<QString, int> seen;
    const QList<QByteArray> documents = SplitDocuments(ReadFile(dump));
    for (const QByteArray& document : documents) {
        ASSERT_TRUE(IsWholeDocument(document)) << document.left(120).toStdString();
        TraceableEvent event{QString()};
        event.FromXml(QString::fromUtf8(document));
        ++seen[event.GetName() + QLatin1Char('/') + event.GetParameters().value(QStringLiteral("i"))];
    }
    EXPECT_EQ(documents.size(), 2 * 8 * PerThread);
    EXPECT_EQ(seen.size(), 2 * 8 * PerThread) << "each document once";
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(dump).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

} // namespace
