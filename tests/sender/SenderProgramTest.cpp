#include "SenderTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "support/FakeHttpServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSharedPointer>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::SizedEvent;
using Norvex::Tracking::EventCache;
using Norvex::Tracking::NorvexSoftwareStatisticsInitParams;
using Norvex::Tracking::RetryAfterMarker;
using Norvex::Tracking::TraceableEvent;
using Answer = FakeHttpServer::Answer;

const QString PackagePath = QStringLiteral("/index.php");

// The host's side: a product cache filled through the in-host store.
class ProductCache
{
public:
    explicit ProductCache(const QString& key)
    {
        params.productKey = key;
        params.productVersion = QStringLiteral("3.0.0.1");
        cache = std::make_unique<EventCache>(params);
        QDir(cache->Folder()).removeRecursively();
        cache = std::make_unique<EventCache>(params);
    }

    void Store(int count, int bytes)
    {
        for (int i = 0; i < count; ++i) {
            auto event = QSharedPointer<TraceableEvent>::create(
                SizedEvent(QStringLiteral("%1-%2").arg(params.productKey).arg(i), bytes));
            cache->Store(event);
        }
    }

    QStringList Entries() const
    {
        return QDir(cache->Folder()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

    NorvexSoftwareStatisticsInitParams params;
    std::unique_ptr<EventCache> cache;
};

// The sender program as the host starts it, as a process of its own.
class SenderProcess
{
public:
    SenderProcess(const FakeHttpServer& server, const ProductCache& product)
    {
        process.setProgram(QCoreApplication::applicationDirPath() + "/NorvexStatistics");
        process.setArguments({product.params.productKey, "Product", "Vendor",
                              product.params.productVersion, "pkg", "md5", "sha1", "http",
                              server.HostAndPort(), "0", "80", product.cache->Folder()});
    }

    void Start()
    {
        process.start();
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();
    }

    // Serves the event loop (and so the fake server) until the program has ended.
    bool WaitForExit(int timeoutMs = 60000)
    {
        return FakeHttpServer::WaitUntil([this] { return process.state() == QProcess::NotRunning; },
                                         timeoutMs);
    }

    std::string Log() { return process.readAllStandardError().right(4000).toStdString(); }

    QProcess process;
};

// Where the sender program writes its log: beside the product's version folders.
QString SenderLogPath(const ProductCache& product)
{
    return QFileInfo(product.cache->Folder()).dir().filePath("NorvexStatistics.log");
}

QStringList IdsIn(const QList<FakeHttpServer::Request>& requests)
{
    QStringList ids;
    static const QRegularExpression id(QStringLiteral("name=\"id\" type=\"\\w+\" value=\"([^\"]*)\""));
    for (const FakeHttpServer::Request& request : requests) {
        for (auto it = id.globalMatch(QString::fromUtf8(request.body)); it.hasNext();)
            ids << it.next().captured(1);
    }
    return ids;
}

TEST(SenderProgram, DeliversTheHostsCacheAndExitsWithZero)
{
    FakeHttpServer server;
    ProductCache product("e2e");
    product.Store(25, 3000);
    ASSERT_EQ(product.Entries().size(), 25);

    SenderProcess sender(server, product);
    sender.Start();
    ASSERT_TRUE(sender.WaitForExit()) << sender.Log();
    EXPECT_EQ(sender.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sender.process.exitCode(), 0) << sender.Log();

    QStringList ids = IdsIn(server.RequestsTo(PackagePath));
    EXPECT_EQ(ids.size(), 25);
    EXPECT_EQ(ids.removeDuplicates(), 0);
    EXPECT_TRUE(product.Entries().isEmpty()) << product.Entries().join(' ').toStdString();
}

// A package of small documents holds a lock, and so a descriptor, per document: a sender
// started under a low soft limit takes the hard one rather than leaving documents behind.
TEST(SenderProgram, DeliversUnderALowSoftLimitOfOpenFiles)
{
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2048)
        GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
    FakeHttpServer server;
    ProductCache product("fds");
    product.Store(600, 200);

    // Children inherit it; put back before anything can fail.
    const rlimit lowered{64, files.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    SenderProcess sender(server, product);
    sender.process.start();
    const bool started = sender.process.waitForStarted(10000);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_TRUE(started) << sender.process.errorString().toStdString();

    ASSERT_TRUE(sender.WaitForExit()) << sender.Log();
    EXPECT_EQ(sender.process.exitCode(), 0) << sender.Log();
    QStringList ids = IdsIn(server.RequestsTo(PackagePath));
    EXPECT_EQ(ids.size(), 600);
    EXPECT_EQ(ids.removeDuplicates(), 0);
    EXPECT_TRUE(product.Entries().isEmpty()) << product.Entries().size();
}

// With no more descriptors to be had, what could not be locked stays for a later run, and the
// run does not call itself a success.
TEST(SenderProgram, KeepsWhatItCannotLockUnderALowHardLimitAndSaysSo)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks memory through a pipe, which it cannot make with no
    // descriptor left, and then reports faults that are not there.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    FakeHttpServer server;
    ProductCache product("nofds");
    product.Store(600, 200);

    SenderProcess sender(server, product);
    // The shell sets the soft and the hard limit for the sender alone.
    QStringList arguments{QStringLiteral("-c"), QStringLiteral("ulimit -n 64 && exec \"$0\" \"$@\""),
                          sender.process.program()};
    arguments << sender.process.arguments();
    sender.process.setProgram(QStringLiteral("/bin/sh"));
    sender.process.setArguments(arguments);
    sender.Start();
    ASSERT_TRUE(sender.WaitForExit()) << sender.Log();
    EXPECT_EQ(sender.process.exitCode(), 4) << sender.Log();

    QStringList ids = IdsIn(server.RequestsTo(PackagePath));
    EXPECT_EQ(ids.removeDuplicates(), 0);
    EXPECT_LT(ids.size(), 600);
    // Every document is delivered or still there.
    EXPECT_EQ(ids.size() + product.Entries().filter(QStringLiteral(".xml")).size(), 600);
    QFile log(SenderLogPath(product));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Cannot lock documents (Too many open files)"));
}

TEST(SenderProgram, AProductTheServerRefusesKeepsItsWholeBacklog)
{
    // A 403 says the server does not take this product (or this sender), whatever it is sent:
    // not one document is set aside or deleted for it, also after the server took some of the
    // run's packages (a key dropped from the server's list meanwhile), and the run stops at
    // the first 403 instead of trying each document on its own.
    struct Case
    {
        const char* name;
        int documents;
        int bytes; // 60000: one document a package
        QList<Answer> answers;
        int delivered;
    };
    const Case cases[] = {
        {"refused at once", 20, 1500, {Answer::Status(403)}, 0},
        {"refused at once, one document a package", 4, 60000, {Answer::Status(403)}, 0},
        {"refused after a package was taken", 4, 60000, {Answer::Status(200), Answer::Status(403)}, 1},
        {"refused as unauthorized", 20, 1500, {Answer::Status(401)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.SetAnswers(PackagePath, c.answers);
        ProductCache product("refused");
        product.Store(c.documents, c.bytes);

        SenderProcess sender(server, product);
        sender.Start();
        ASSERT_TRUE(sender.WaitForExit()) << sender.Log();
        EXPECT_EQ(sender.process.exitCode(), 4) << sender.Log();
        EXPECT_EQ(server.RequestsTo(PackagePath).size(), c.delivered + 1);
        QStringList left = product.Entries().filter(QRegularExpression(QStringLiteral("\\.xml$")));
        EXPECT_EQ(left.size(), c.documents - (c.delivered ? 1 : 0));
        EXPECT_FALSE(QFileInfo::exists(product.cache->Folder() + "/rejected")) << sender.Log();
    }
}

TEST(SenderProgram, ASenderStartedBeforeTheServersWaitIsOverAsksNobody)
{
    // Started by hand or at Deinitialize while the folder's record says to wait: it ends at
    // once with exit code 4 and a line, posting nothing. A record whose time is over, or that
    // is none, is removed and the run delivers.
    struct Case
    {
        const char* name;
        qint64 askedMsAgo;
        qint64 seconds;
        int exitCode;
    };
    const Case cases[] = {
        {"asked a second ago for two minutes", 1000, 120, 4},
        {"asked two minutes ago for a minute", 120000, 60, 0},
        {"asked in the future (the clock was set back)", -3600000, 3600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        ProductCache product("waiting");
        product.Store(3, 500);
        ASSERT_TRUE(RetryAfterMarker::Write(product.cache->Folder(), QDateTime::currentMSecsSinceEpoch() - c.askedMsAgo,
                                            c.seconds));
        SenderProcess sender(server, product);
        sender.Start();
        ASSERT_TRUE(sender.WaitForExit()) << sender.Log();
        EXPECT_EQ(sender.process.exitCode(), c.exitCode) << sender.Log();
        QFile log(SenderLogPath(product));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QString logged = QString::fromUtf8(log.readAll());
        const bool waited = c.exitCode == 4;
        EXPECT_EQ(server.Requests().isEmpty(), waited);
        EXPECT_EQ(product.Entries().filter(QRegularExpression(QStringLiteral("\\.xml$"))).size(), waited ? 3 : 0);
        EXPECT_EQ(product.Entries().contains(QLatin1String(RetryAfterMarker::FileName)), waited);
        EXPECT_EQ(logged.contains(QStringLiteral("The statistics server http://%1/ asked to wait until ")
                                      .arg(server.HostAndPort())),
                  waited)
            << logged.toStdString();
        log.remove();
    }
}

TEST(SenderProgram, TwoSendersOnOneFolderDeliverEveryDocumentOnce)
{
    FakeHttpServer server;
    ProductCache product("pair");
    product.Store(2000, 1500);

    SenderProcess first(server, product);
    SenderProcess second(server, product);
    first.Start();
    second.Start();
    ASSERT_TRUE(first.WaitForExit(100000)) << first.Log();
    ASSERT_TRUE(second.WaitForExit(100000)) << second.Log();
    EXPECT_EQ(first.process.exitCode(), 0) << first.Log();
    EXPECT_EQ(second.process.exitCode(), 0) << second.Log();

    QStringList ids = IdsIn(server.RequestsTo(PackagePath));
    const int received = ids.size();
    EXPECT_EQ(ids.removeDuplicates(), 0);
    EXPECT_EQ(received, 2000);
    EXPECT_TRUE(product.Entries().isEmpty()) << product.Entries().size();
}

TEST(SenderProgram, NextRunDeliversWhatAKilledSenderHadInFlight)
{
    FakeHttpServer server;
    server.SetAnswer(PackagePath, Answer::NeverAnswer());
    ProductCache product("killed");
    product.Store(5, 500);

    SenderProcess killed(server, product);
    killed.Start();
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return !server.RequestsTo(PackagePath).isEmpty(); },
                                          30000))
        << killed.Log();
    killed.process.kill();
    ASSERT_TRUE(killed.WaitForExit(10000));
    // Its locks, the run lock among them, outlive it, but nobody owns them any more.
    int locks = 0;
    for (const QString& entry : product.Entries())
        locks += entry.endsWith(".xml.lock") ? 1 : 0;
    EXPECT_EQ(locks, 5);
    EXPECT_TRUE(product.Entries().contains("NorvexStatistics.run.lock"));

    const int before = server.RequestsTo(PackagePath).size();
    server.SetAnswer(PackagePath, Answer::Text({}));
    SenderProcess next(server, product);
    next.Start();
    ASSERT_TRUE(next.WaitForExit()) << next.Log();
    EXPECT_EQ(next.process.exitCode(), 0) << next.Log();

    QStringList ids = IdsIn(server.RequestsTo(PackagePath).mid(before));
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"killed-0", "killed-1", "killed-2", "killed-3", "killed-4"}));
    EXPECT_TRUE(product.Entries().isEmpty()) << product.Entries().join(' ').toStdString();
}

TEST(SenderProgram, LaunchStormRunsOneSenderAndOneSettingsRequest)
{
    FakeHttpServer server;
    server.SetAnswer(PackagePath, Answer::NeverAnswer());
    ProductCache product("storm");
    product.Store(3, 300);

    SenderProcess working(server, product);
    working.Start();
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return !server.RequestsTo(PackagePath).isEmpty(); }, 30000));

    std::vector<std::unique_ptr<SenderProcess>> storm;
    for (int i = 0; i < 8; ++i) {
        storm.push_back(std::make_unique<SenderProcess>(server, product));
        storm.back()->Start();
    }
    for (auto& sender : storm) {
        ASSERT_TRUE(sender->WaitForExit(30000));
        EXPECT_EQ(sender->process.exitCode(), 0) << "the working sender takes the documents";
    }
    EXPECT_EQ(server.RequestsTo(QStringLiteral("/get_settings.php")).size(), 1);
    EXPECT_EQ(working.process.state(), QProcess::Running);
    working.process.kill();
    ASSERT_TRUE(working.WaitForExit(10000));

    const QString log = SenderLogPath(product);
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << log.toStdString();
    EXPECT_EQ(file.readAll().count("Another sender delivers "), 8);
}

TEST(SenderProgram, LogsToABoundedFileBesideTheCacheFoldersAndPerDocumentOnlyWhenVerbose)
{
    struct Case
    {
        const char* name;
        const char* verbose; // GLOG_v, or nullptr
        qint64 before;       // bytes the log holds already
    };
    const Case cases[] = {
        {"default", nullptr, 0},
        {"verbose", "1", 0},
        {"full log", nullptr, 2 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        ProductCache product(QStringLiteral("log-%1").arg(QLatin1String(c.name).left(4)));
        product.Store(3, 300);
        const QString log = SenderLogPath(product);
        QFile::remove(log);
        QFile::remove(log + ".1");
        if (c.before > 0)
            Norvex::Testing::WriteFile(log, QByteArray(c.before, 'x') + '\n');

        SenderProcess sender(server, product);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("GLOG_v");
        if (c.verbose)
            environment.insert("GLOG_v", c.verbose);
        sender.process.setProcessEnvironment(environment);
        // Private whatever the umask the host runs under; also a log an older sender made.
        const mode_t umask = ::umask(0);
        sender.Start();
        ::umask(umask);
        ASSERT_TRUE(sender.WaitForExit()) << sender.Log();
        EXPECT_EQ(sender.process.exitCode(), 0);
        EXPECT_TRUE(sender.process.readAllStandardError().isEmpty());

        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << log.toStdString();
        const QByteArray text = file.readAll();
        EXPECT_TRUE(text.contains("] argc: 13\n")) << text.right(2000).toStdString();
        EXPECT_EQ(text.count("] Find file: "), c.verbose ? 3 : 0);
        EXPECT_EQ(text.count("] argv["), c.verbose ? 12 : 0);
        EXPECT_LT(text.size(), 1024 * 1024);
        EXPECT_EQ(QFileInfo(log + ".1").size(), c.before > 0 ? c.before + 1 : 0);
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// A run lock that can be neither judged nor cleared keeps every sender from the folder: told
// as a failure, with its path, instead of "Another sender delivers" for ever.
TEST(SenderProgram, UnusableRunLockEndsWithAnErrorNamingIt)
{
    FakeHttpServer server;
    ProductCache product("blocked");
    product.Store(2, 300);
    const QString lock = product.cache->Folder() + QStringLiteral("/NorvexStatistics.run.lock");
    ASSERT_TRUE(QDir().mkdir(lock));
    ASSERT_TRUE(Norvex::Testing::WriteFile(lock + "/x", "x").size() > 0);

    SenderProcess sender(server, product);
    sender.Start();
    ASSERT_TRUE(sender.WaitForExit()) << sender.Log();
    EXPECT_EQ(sender.process.exitCode(), 6);
    QFile file(SenderLogPath(product));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("] Cannot take the run lock " + QFile::encodeName(lock) + " ("))
        << text.right(2000).toStdString();
    EXPECT_FALSE(text.contains("Another sender delivers"));
    EXPECT_TRUE(server.RequestsTo(QStringLiteral("/get_settings.php")).isEmpty());
}

} // namespace

namespace {

// Started by hand with what a person would try, it ends with code 1 and says what it wants.
TEST(SenderProgram, ACommandLineItCannotReadEndsWithOneAndSaysWhy)
{
    const QStringList cases[] = {{}, {QStringLiteral("--help")}, {QStringLiteral("a"), QStringLiteral("b")}};
    for (const QStringList& arguments : cases) {
        QProcess process;
        process.start(QCoreApplication::applicationDirPath() + "/NorvexStatistics", arguments);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 1) << arguments.join(' ').toStdString();
        const QByteArray said = process.readAllStandardError();
        EXPECT_TRUE(said.contains("] NorvexStatistics is started by the NorvexTracker library, which gives it the "
                                  "product, the statistics server and the cache folder as 12 entries on its command "
                                  "line; this one has "
                                  + QByteArray::number(arguments.size()) + ", so nothing is delivered\n"))
            << said.toStdString();
    }
}

} // namespace
