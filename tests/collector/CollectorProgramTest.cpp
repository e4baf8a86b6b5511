#include "support/CollectorProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

const QString Program = QStringLiteral(NORVEX_COLLECTOR_PROGRAM);

class CollectorProgramTest : public ::testing::Test
{
protected:
    QString DbPath() const { return m_dir.filePath(QStringLiteral("db.sqlite")); }

    // Starts "serve --port 0" into DbPath(); the port it printed, or -1.
    int Serve(const QStringList& extra = {})
    {
        return m_collector.Start(QStringList{QStringLiteral("--db"), DbPath()} + extra, 10000) ? m_collector.Port() : -1;
    }

    QTemporaryDir m_dir;
    CollectorProcess m_collector{Program};
};

TEST_F(CollectorProgramTest, ServesOnThePrintedPortAndStopsCleanlyOnSigterm)
{
    const int port = Serve({QStringLiteral("--error-code"), QStringLiteral("7")});
    ASSERT_GT(port, 0) << m_collector.Errors().toStdString();

    httplib::Client client("127.0.0.1", port);
    auto settings = client.Post("/get_settings.php?key=k", std::string(), "text/xml;charset=utf-8");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->body, "error_code=7");
    auto stored = client.Post("/index.php?key=k&version=1.0.0.0",
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n"
                              "<event name=\"A\"/></package>",
                              "text/xml;charset=utf-8");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);

    EXPECT_TRUE(m_collector.Stop(10000)) << m_collector.Errors().toStdString();
    EXPECT_TRUE(m_collector.Errors().contains(QStringLiteral("stopped; stored 1 package with 1 event\n")))
        << m_collector.Errors().toStdString();

    QProcess report;
    report.start(Program, {QStringLiteral("report"), QStringLiteral("--db"), DbPath(), QStringLiteral("--json")});
    ASSERT_TRUE(report.waitForFinished(10000));
    EXPECT_EQ(report.exitCode(), 0);
    const QJsonObject totals =
        QJsonDocument::fromJson(report.readAllStandardOutput()).object().value(QStringLiteral("totals")).toObject();
    EXPECT_EQ(totals.value(QStringLiteral("events")).toInt(), 1);
    EXPECT_EQ(totals.value(QStringLiteral("settingsRequests")).toInt(), 1);
}

// The addresses it prints open as they are: an IPv6 one in brackets.
TEST_F(CollectorProgramTest, PrintsAddressesThatOpen)
{
    for (const QString& bind : {QStringLiteral("127.0.0.1"), QStringLiteral("::1")}) {
        CollectorProcess collector{Program};
        if (!collector.Start({QStringLiteral("--db"), DbPath(), QStringLiteral("--bind"), bind}, 10000)) {
            ASSERT_EQ(bind, QStringLiteral("::1")) << collector.Errors().toStdString();
            GTEST_SKIP() << "no IPv6 loopback here: " << collector.Errors().toStdString();
        }
        const QString host = bind.contains(QLatin1Char(':')) ? QLatin1Char('[') + bind + QLatin1Char(']') : bind;
        const QString url = QStringLiteral("http://%1:%2").arg(host).arg(collector.Port());
        ASSERT_TRUE(collector.Stop(10000)) << collector.Errors().toStdString();
        const QString said = collector.Errors();
        EXPECT_TRUE(said.contains(QStringLiteral("norvex-collector: serving ") + url + QStringLiteral(" into ")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("norvex-collector: dashboard at ") + url + QStringLiteral("/\n")))
            << said.toStdString();
    }
}

TEST_F(CollectorProgramTest, RefusesBadCommandLines)
{
    const QStringList cases[] = {
        {},
        {QStringLiteral("serve")},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--error-code"), QStringLiteral("100")},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--port"), QStringLiteral("http")},
        {QStringLiteral("report"), QStringLiteral("--db"), DbPath(), QStringLiteral("--colour")},
        // The dashboard shows every host's data: beyond loopback it needs a token.
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--bind"), QStringLiteral("0.0.0.0")},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--bind"), QStringLiteral("::")},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--token"), QString()},
        // One store, named as a store.
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--store"),
         QStringLiteral("clickhouse://127.0.0.1:8123/norvex")},
        {QStringLiteral("serve"), QStringLiteral("--store"), QStringLiteral("http://127.0.0.1:8123/norvex")},
        {QStringLiteral("report"), QStringLiteral("--store"), QStringLiteral("clickhouse://127.0.0.1:8123/a;b")},
        {QStringLiteral("report"), QStringLiteral("--store"), QString()},
        // A list of keys with an empty one would take nobody's requests as meant.
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--accept-keys"), QString()},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--accept-keys"), QStringLiteral("a,,b")},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--accept-keys-file"), QString()},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--faults"), QStringLiteral("busy=2")},
        // More than a body's text can hold once read.
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("--max-body"), QStringLiteral("3221225472")},
    };
    for (const QStringList& arguments : cases) {
        QProcess process;
        process.start(Program, arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 2) << arguments.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("usage:"));
    }
    // Asked for, the usage is no error, whatever comes beside it.
    const QStringList help[] = {
        {QStringLiteral("--help")},
        {QStringLiteral("serve"), QStringLiteral("--help")},
        {QStringLiteral("serve"), QStringLiteral("--db"), DbPath(), QStringLiteral("-h")},
        {QStringLiteral("report"), QStringLiteral("--help"), QStringLiteral("--colour")},
    };
    for (const QStringList& arguments : help) {
        QProcess process;
        process.start(Program, arguments);
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 0) << arguments.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardOutput().startsWith("usage:\n")) << arguments.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().isEmpty()) << arguments.join(' ').toStdString();
    }
    EXPECT_FALSE(QFile::exists(DbPath()));

    // A report of a database that does not exist is an error, and creates nothing.
    QProcess process;
    process.start(Program, {QStringLiteral("report"), QStringLiteral("--db"), DbPath()});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_FALSE(QFile::exists(DbPath()));

    // A key file that cannot be read, or names no key, is an error at start.
    for (const QString& file : {m_dir.filePath(QStringLiteral("missing")), m_dir.filePath(QStringLiteral("empty"))}) {
        QFile(m_dir.filePath(QStringLiteral("empty"))).open(QIODevice::WriteOnly);
        QProcess keys;
        keys.start(Program, {QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                             DbPath(), QStringLiteral("--accept-keys-file"), file});
        ASSERT_TRUE(keys.waitForFinished(10000));
        EXPECT_EQ(keys.exitCode(), 1) << file.toStdString();
        EXPECT_TRUE(keys.readAllStandardError().contains("norvex-collector: --accept-keys-file: "));
    }

    // A ClickHouse that cannot be reached is an error at start, not a server that refuses
    // every package later.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    QProcess unreachable;
    unreachable.start(Program, {QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                                QStringLiteral("--store"), QStringLiteral("clickhouse://127.0.0.1:%1/norvex").arg(port)});
    ASSERT_TRUE(unreachable.waitForFinished(30000));
    EXPECT_EQ(unreachable.exitCode(), 1);
    EXPECT_TRUE(unreachable.readAllStandardError().contains("cannot reach ClickHouse at 127.0.0.1:"));
}

} // namespace
