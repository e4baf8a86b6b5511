// Every sender run keeps the cache folder within the limit the host passed, even when the
// server lets nothing be delivered: that is when the backlog grows.
#include "SenderTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderReader_p.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"
#include "support/FakeHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::LogCapture;
using Norvex::Testing::SizedEvent;
using Norvex::Testing::WriteDocument;
using Norvex::Tracking::StatisticsManager;

constexpr qint64 Stamp = 1577836800000;

qint64 StoredNs(const QString& folder, const QString& name)
{
    return Norvex::Tracking::FolderReader(folder).StoredNs(QFile::encodeName(name).constData());
}

void RunSender(std::vector<std::string> entries)
{
    // These pointers lead into the strings of entries, a copy of the caller's, which must outlive
    // the run.
    std::vector<char*> argv;
    for (std::string& entry : entries)
        argv.push_back(entry.data());
    argv.push_back(nullptr);
    StatisticsManager manager;
    int finished = 0;
    // Connected before process() so that a finish signalled during that call is counted too.
    QObject::connect(&manager, &StatisticsManager::finished, [&finished] { ++finished; });
    manager.process(static_cast<int>(entries.size()), argv.data());
    FakeHttpServer::WaitUntil([&finished] { return finished > 0; }, 30000);
    ASSERT_EQ(finished, 1);
}

TEST(SenderCacheLimit, EveryRunTrimsTheOldestPastTheLimit)
{
    FakeHttpServer server;
    server.SetAnswer(QStringLiteral("/get_settings.php"), FakeHttpServer::Answer::Text("error_code=4"));
    QTemporaryDir folder;
    // Stored one after another, the stamps in the names shuffled: what goes first is what was
    // stored first, whatever the names say.
    qint64 previous = 0;
    // 7 and 30 share no factor, so the 30 names differ: the stamps' offsets run 0, 7, 14, 21, 28,
    // 5 and so on.
    for (int i = 0; i < 30; ++i) {
        const QString name = QStringLiteral("%1-7.xml").arg(Stamp + (i * 7) % 30);
        QElapsedTimer waited;
        waited.start();
        // Two quick writes can get the same stored time, which would leave their order open, so
        // the document is written anew until its time is later than the one before. The five
        // seconds keep a coarse clock from hanging the test.
        do {
            QFile::remove(folder.filePath(name));
            WriteDocument(QDir(folder.path()), name, SizedEvent(QString::number(i), 300));
        } while (StoredNs(folder.path(), name) <= previous && waited.elapsed() < 5000);
        previous = StoredNs(folder.path(), name);
    }
    const std::vector<std::string> commandLine{"NorvexStatistics", "key-7", "Product", "Vendor", "2.1.0.5", "pkg",
                                               "md5", "sha1", "http", server.HostAndPort().toStdString(), "0", "80",
                                               folder.path().toStdString()};

    // The default limit is far away.
    RunSender(commandLine);
    // All 30 are still there, so what the second run removes is due to its limit alone.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), 30);

    // Captured from here on, so that the line looked for below can only come from the limited run.
    LogCapture log;
    std::vector<std::string> limited = commandLine;
    limited.push_back("NXSM_CACHE_LIMIT=10");
    RunSender(limited);
    QStringList expected;
    // The last ten stored stay. Document 22 has offset 154 % 30 = 4 and is kept, while document 17
    // has offset 29, the highest name, and goes.
    for (int i = 20; i < 30; ++i)
        expected << QStringLiteral("%1-7.xml").arg(Stamp + (i * 7) % 30);
    expected.sort();
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files, QDir::Name), expected);
    bool told = false;
    for (const std::string& line : log.Lines())
        told = told || line.find(" held 30 documents, more than its limit of 10: deleted the 20 oldest") != std::string::npos;
    EXPECT_TRUE(told);
}

} // namespace
