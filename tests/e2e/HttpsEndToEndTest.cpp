// The https road end to end: a host program on the shared library with a private CA named in
// its settings, the real sender program it starts, and the collector serving TLS with a
// throw-away certificate. And what a sender says and leaves behind when the handshake fails.

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"
#include "collector/EventStore.h"
#include "support/TestCertificates.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <set>

using namespace Norvex::Collector;
using Norvex::Testing::TestCertificates;
using Norvex::Tracking::StatisticsManager;

namespace {

// Limit in milliseconds for one wait on a child process. A host, sender or collector run that
// takes longer is killed and reported as a failure.
constexpr int ProcessTimeoutMs = 90000;
// Delivery goes on in a separate sender process, so arrival is polled for up to this long after
// the host program has ended.
constexpr int DeliveryDeadlineMs = 60000;

// The collector serving https with the given certificate, on a port the system picked.
class TlsCollector
{
public:
    // Port 0 lets the system choose a free port, and the collector tells which one in the first
    // line of its standard output. Returns false when the program does not start or that line is
    // not a positive number. Url() is of use after a true result.
    bool Start(const QString& dbPath, const TestCertificates::Identity& identity)
    {
        // Keeps error output out of the line the port is read from, and leaves it to Stop() for
        // the failure message.
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral(NORVEX_COLLECTOR_PROGRAM),
                        {QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                         dbPath, QStringLiteral("--tls-cert"), identity.certificate, QStringLiteral("--tls-key"),
                         identity.key});
        if (!m_process.waitForStarted(ProcessTimeoutMs))
            return false;
        // Output may come in pieces, so this goes on until a whole line is there. It also ends
        // when the wait fails, by time-out or because the collector has exited. The line is then
        // empty, toInt() gives 0 and Start() returns false.
        while (!m_process.canReadLine() && m_process.waitForReadyRead(ProcessTimeoutMs)) {
        }
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }

    // The address is a literal one, so the server certificate has to be valid for 127.0.0.1. There
    // is no slash at the end; the tests add it when they look for the URL in a log.
    QString Url() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }

    // Asks the collector to end by itself and expects exit code 0, so it also tests an orderly
    // shutdown. A failed ASSERT here leaves this method, not the test that called it. A second
    // call does nothing.
    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        ASSERT_TRUE(m_process.waitForFinished(ProcessTimeoutMs));
        EXPECT_EQ(m_process.exitCode(), 0) << m_process.readAllStandardError().toStdString();
    }

    // A failed ASSERT returns from the test before Stop() is reached. The process is then killed
    // here, with no check on its exit code, so that it does not outlive the test.
    ~TlsCollector()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
    int m_port = 0;
};

struct ProgramRun
{
    // Stays -1 when the program ran into the time limit or crashed, a value none of the tests
    // expects.
    int exitCode = -1;
    qint64 elapsedMs = 0;
    QString output; // standard output and standard error
    // Taken from the line "cache-folder=" of the output; empty when the program printed none.
    QString cacheFolder;
};

// Gives each test a home folder, certificates and a child environment of its own. The environment
// is handed to the child processes and this process keeps its own, so code that runs in the test
// itself does not see the changed HOME.
class HttpsEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_certificates.IsValid()) << m_certificates.Error().toStdString();
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        // The XDG variables take precedence over HOME and would lead the programs out of the
        // temporary folder. The SSL ones can change which authorities OpenSSL trusts, and the
        // untrusted issuer case depends on that.
        for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                 "SSL_CERT_FILE", "SSL_CERT_DIR"})
            m_environment.remove(QString::fromLatin1(name));
        // Wherever the sender's glog lines go by default, they also land here.
        m_glogDir = m_home.filePath(QStringLiteral("glog"));
        // glog does not create the folder it is pointed to, so it has to exist before a program
        // starts.
        QDir().mkpath(m_glogDir);
        m_environment.insert(QStringLiteral("GLOG_log_dir"), m_glogDir);
    }

    // Runs a program to its end and collects what it said. If it does not finish, the failure is
    // recorded without stopping the test, and the caller gets a run with exit code -1 and no
    // output.
    ProgramRun Start(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer elapsed;
        elapsed.start();
        process.start(program, arguments);
        ProgramRun run;
        // Also false when the program could not be started at all. The kill and the second wait
        // make sure nothing is still running when the process object goes.
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << program.toStdString() << " did not finish";
            return run;
        }
        run.elapsedMs = elapsed.elapsed();
        // After a crash the exit code means nothing, so it is replaced by -1.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = QString::fromUtf8(process.readAll());
        for (const QString& line : run.output.split(QLatin1Char('\n'))) {
            // 13 is the length of "cache-folder=", so "cache-folder=/tmp/x" gives "/tmp/x". If the
            // line comes more than once, the last one counts.
            if (line.startsWith(QLatin1String("cache-folder=")))
                run.cacheFolder = line.mid(13);
        }
        return run;
    }

    // An empty caBundle leaves the option out, so the host then knows of no private CA. The checks
    // inside do not stop the test; the caller still gets the run and can look at its output.
    ProgramRun RunHost(const QString& server, int events, const QString& caBundle)
    {
        QStringList arguments{QStringLiteral("--server"), server, QStringLiteral("--events"), QString::number(events),
                              QStringLiteral("--mode"), QStringLiteral("LAZY"), QStringLiteral("--host-log"),
                              QStringLiteral("1")};
        if (!caBundle.isEmpty())
            arguments << QStringLiteral("--ca-bundle") << caBundle;
        ProgramRun run = Start(QStringLiteral(NORVEX_E2E_HOST), arguments);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // Shows that the changed HOME took effect. Without it the tests could be working on the
        // real cache folder of the user.
        EXPECT_TRUE(run.cacheFolder.startsWith(m_home.path())) << run.output.toStdString();
        return run;
    }

    // The sender program started by hand, with the command line the e2e host's launches
    // carry; what it logged, wherever it logged it.
    ProgramRun RunSender(const QString& server, const QString& folder, const QString& caBundle)
    {
        // The product key is the one the first test finds again in the stored events.
        Norvex::Tracking::NorvexSoftwareStatisticsInitParams params;
        params.productKey = QStringLiteral("e2e-key");
        params.productName = QStringLiteral("End To End");
        params.productVersion = QStringLiteral("3.1.0.0");
        params.productPackage = QStringLiteral("DEFAULT");
        Norvex::Tracking::NorvexProxySettings proxy;
        proxy.scheme = QStringLiteral("https");
        proxy.host = QUrl(server).authority();
        proxy.port = QUrl(server).port();
        proxy.caBundle = caBundle;
        QStringList arguments;
        // Order matters here: product fields, server fields and folder go in by position, and the
        // option entries follow them.
        arguments << params << proxy << folder;
        arguments += Norvex::Tracking::SenderOptionEntries(params, proxy);
        ProgramRun run = Start(QStringLiteral(NORVEX_SENDER_PROGRAM), arguments);
        // The log folder is not emptied between runs, so the text can include lines that an
        // earlier program of the same test wrote. A search in it should therefore name the
        // server's URL.
        for (const QString& name : QDir(m_glogDir).entryList(QDir::Files)) {
            QFile file(QDir(m_glogDir).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                run.output += QString::fromUtf8(file.readAll());
        }
        return run;
    }

    QString DbPath(const char* name) const { return m_home.filePath(QString::fromLatin1(name)); }

    // Every file of the folder with a digest of its content.
    static QMap<QString, QByteArray> Snapshot(const QString& folder)
    {
        QMap<QString, QByteArray> files;
        const QDir dir(folder);
        // Hidden and system files are listed too, so that a lock or temporary file left behind
        // shows up as a difference. Subfolders are not entered.
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            QFile file(dir.filePath(name));
            // A file that cannot be opened gets a text of 10 bytes, which can't be mistaken for a
            // SHA-1 digest of 20 bytes.
            files.insert(name, file.open(QIODevice::ReadOnly)
                                   ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1)
                                   : QByteArray("unreadable"));
        }
        return files;
    }

    // The condition is tried before the clock is looked at, so it runs at least once and a state
    // already reached costs no wait. Between tries the events of this process are handled,
    // followed by a pause of 20 ms.
    static bool WaitUntil(const std::function<bool()>& condition)
    {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + DeliveryDeadlineMs;
        while (!condition()) {
            if (QDateTime::currentMSecsSinceEpoch() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
        return true;
    }

    // Deletes the folder and all it holds when the fixture goes. Databases, logs and caches are
    // placed below it for that reason.
    QTemporaryDir m_home;
    TestCertificates m_certificates;
    QProcessEnvironment m_environment;
    QString m_glogDir;
};

TEST_F(HttpsEndToEnd, EveryEventArrivesOverHttpsWithAPrivateCa)
{
    TlsCollector collector;
    ASSERT_TRUE(collector.Start(DbPath("collector.sqlite"), m_certificates.Server()));
    const ProgramRun host = RunHost(collector.Url(), 150, m_certificates.CaBundle());
    EXPECT_TRUE(host.output.contains(QLatin1String("host-log: Send cached events"))) << host.output.toStdString();

    EventStore store;
    ASSERT_TRUE(store.Open(DbPath("collector.sqlite"), EventStore::OpenMode::ExistingOnly));
    std::vector<StoredEvent> events;
    const bool done = WaitUntil([&] {
        // Both signs are needed: the events are in the store, and the sender has cleared its
        // documents and any lock from the cache folder. With >= a surplus event ends the wait at
        // once and fails the exact check below, instead of using up the deadline.
        return store.ReadEvents(0, events) && events.size() >= 150
            && QDir(host.cacheFolder).entryList(QDir::Files | QDir::Hidden).isEmpty();
    });
    ASSERT_TRUE(done) << events.size() << " events arrived; host said:\n" << host.output.toStdString();
    ASSERT_EQ(events.size(), 150u);
    // The count alone would miss one event lost and another stored twice: that still makes 150
    // events, but 149 different indexes.
    std::set<QString> indexes;
    for (const StoredEvent& event : events) {
        EXPECT_EQ(event.productKey, QStringLiteral("e2e-key"));
        for (const PackageParam& param : event.params) {
            if (param.name == QLatin1String("index"))
                indexes.insert(param.value);
        }
    }
    EXPECT_EQ(indexes.size(), 150u);
    collector.Stop();
}

// A certificate the sender must not trust: nothing delivered, every document as it was, no
// lock left, the reason named, the host told, and the sender's outcome "unreachable".
TEST_F(HttpsEndToEnd, AnUntrustedServerGetsNothing)
{
    // Each case breaks one thing. The first has a good certificate but no CA bundle, the second a
    // trusted CA but a certificate for another name, so the reason in the log can be tied to its
    // cause.
    const struct
    {
        const char* name;
        TestCertificates::Identity identity;
        bool trustCa;
        const char* reason;
    } cases[] = {
        {"issuer not trusted", m_certificates.Server(), false, "TLS handshake failed: untrusted issuer"},
        {"wrong host name", m_certificates.WrongName(), true, "TLS handshake failed: host name mismatch"},
    };
    int round = 0;
    // Each round has a database and a collector of its own, while home, cache folder and log
    // folder are shared.
    for (const auto& c : cases) {
        const QString db = m_home.filePath(QStringLiteral("collector-%1.sqlite").arg(++round));
        TlsCollector collector;
        ASSERT_TRUE(collector.Start(db, c.identity)) << c.name;
        const QString caBundle = c.trustCa ? m_certificates.CaBundle() : QString();
        const ProgramRun host = RunHost(collector.Url(), 6, caBundle);
        EXPECT_TRUE(host.output.contains(QLatin1String("host-log: Fail send cached events!")))
            << c.name << ":\n" << host.output.toStdString();

        // The host's own sender has already failed on this folder. The snapshot is taken before a
        // second sender is run by hand, so that its exit code and log can be checked and the
        // folder compared.
        const QMap<QString, QByteArray> before = Snapshot(host.cacheFolder);
        // A lower bound, because the folder may hold more than documents. The exact number is
        // checked on the .xml files below: 6 after the first round, 12 after the second.
        EXPECT_GE(before.size(), 6 * round) << c.name;
        const ProgramRun sender = RunSender(collector.Url(), host.cacheFolder, caBundle);
        EXPECT_EQ(sender.exitCode, static_cast<int>(StatisticsManager::Outcome::Unreachable))
            << c.name << ":\n" << sender.output.toStdString();
        EXPECT_TRUE(sender.output.contains(QLatin1String("Settings request failed: ") + collector.Url()
                                           + QLatin1String("/: ") + QLatin1String(c.reason)))
            << c.name << ":\n" << sender.output.toStdString();
        EXPECT_EQ(Snapshot(host.cacheFolder), before) << c.name;
        int documents = 0;
        for (const QString& name : before.keys()) {
            EXPECT_FALSE(name.endsWith(QLatin1String(".lock"))) << c.name << ": " << name.toStdString();
            documents += name.endsWith(QLatin1String(".xml")) ? 1 : 0;
        }
        // Both rounds share the host's cache folder: the first round's documents are still there.
        EXPECT_EQ(documents, 6 * round) << c.name;
        // The collector is ended first, so the totals read afterwards are its final ones.
        collector.Stop();

        EventStore store;
        ASSERT_TRUE(store.Open(db, EventStore::OpenMode::ExistingOnly)) << c.name;
        StoreTotals totals;
        ASSERT_TRUE(store.ReadTotals(totals));
        EXPECT_EQ(totals.packages, 0) << c.name;
        EXPECT_EQ(totals.events, 0) << c.name;
    }
}

// A server that takes the connection and never answers the handshake holds the sender no
// longer than the settings time-out, and the log says so.
TEST_F(HttpsEndToEnd, AHandshakeThatNeverEndsIsBoundedAndNamed)
{
    // The system completes the TCP connection for a listening socket even though this test accepts
    // nothing and runs no event loop meanwhile. The sender is thus connected, but its handshake
    // gets no byte back.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QString server = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort());
    const QString folder = m_home.filePath(QStringLiteral("cache"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Gives the sender something to deliver. With an empty folder the comparison at the end would
    // prove nothing about documents being kept.
    QFile document(QDir(folder).filePath(QStringLiteral("1700000000000-1.xml")));
    ASSERT_TRUE(document.open(QIODevice::WriteOnly));
    document.write("\n<event name=\"Kept\" time=\"2026-01-01T00:00:00\"/>");
    document.close();
    const QMap<QString, QByteArray> before = Snapshot(folder);

    const ProgramRun sender = RunSender(server, folder, m_certificates.CaBundle());
    EXPECT_EQ(sender.exitCode, static_cast<int>(StatisticsManager::Outcome::Unreachable)) << sender.output.toStdString();
    // 10000 ms is the limit named in the log line below, and 15000 ms are spare for starting the
    // program on a slow machine.
    EXPECT_LT(sender.elapsedMs, 10000 + 15000);
    EXPECT_TRUE(sender.output.contains(QLatin1String("Settings request failed: ") + server
                                       + QLatin1String("/: TLS handshake time-out: no answer within 10000 ms")))
        << sender.output.toStdString();
    EXPECT_EQ(Snapshot(folder), before);
}

// Half a TLS setup or files it cannot use stop the collector at once with a clear word.
TEST_F(HttpsEndToEnd, TheCollectorRefusesATlsSetupItCannotUse)
{
    const TestCertificates::Identity server = m_certificates.Server();
    // Two kinds of refusal: options that are incomplete give exit code 2, files that cannot be
    // used give 1. In the last case both files are readable, but the key does not belong to the
    // certificate.
    const struct
    {
        const char* name;
        QStringList options;
        int exitCode;
        const char* said;
    } cases[] = {
        {"certificate without key", {QStringLiteral("--tls-cert"), server.certificate}, 2,
         "--tls-cert and --tls-key go together"},
        {"key without certificate", {QStringLiteral("--tls-key"), server.key}, 2, "--tls-cert and --tls-key go together"},
        {"unreadable files",
         {QStringLiteral("--tls-cert"), m_home.filePath(QStringLiteral("missing.pem")), QStringLiteral("--tls-key"),
          server.key},
         1, "cannot use the TLS certificate"},
        {"key of another certificate",
         {QStringLiteral("--tls-cert"), server.certificate, QStringLiteral("--tls-key"), m_certificates.WrongName().key},
         1, "cannot use the TLS certificate"},
    };
    for (const auto& c : cases) {
        // Start() waits for the end of the program. A collector that accepted the setup and went
        // on serving would hit the time limit and fail here.
        const ProgramRun run = Start(QStringLiteral(NORVEX_COLLECTOR_PROGRAM),
                                     QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                                                 QStringLiteral("--db"), DbPath("refused.sqlite")}
                                         + c.options);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ":\n" << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QLatin1String(c.said))) << c.name << ":\n" << run.output.toStdString();
    }
}

} // namespace
