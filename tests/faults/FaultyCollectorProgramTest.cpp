/*
 * Runs the collector program as a separate process and judges it from outside: by its HTTP
 * answers, its exit code and what it writes to standard error. One test lets it serve with fault
 * rates of 1, so the counts are exact whatever the seed draws, and reads the log after stopping
 * it. The other starts it with bad options and expects it to exit by itself.
 */
#include "support/CollectorProcess.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

const QString Program = QStringLiteral(NORVEX_COLLECTOR_PROGRAM);

// Without --faults the server never misbehaves; with it, the faults show in each answer and
// in the summary the server writes when it stops.
TEST(FaultyCollectorProgram, InjectsTheFaultsItWasGivenAndSumsThemUp)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    CollectorProcess collector(Program);
    ASSERT_TRUE(collector.Start({QStringLiteral("--db"), dir.filePath(QStringLiteral("db.sqlite")), QStringLiteral("--faults"),
                                 QStringLiteral("error=1,settings-close=1"), QStringLiteral("--seed"), QStringLiteral("9")},
                                10000))
        << collector.Errors().toStdString();
    const int port = collector.Port();

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n"
                             "<event name=\"A\"/></package>";
    for (int i = 0; i < 3; ++i) {
        auto package = client.Post("/index.php?key=k&version=1.0.0.0", body, "text/xml;charset=utf-8");
        ASSERT_TRUE(package);
        EXPECT_EQ(package->status, 500);
    }
    auto settings = client.Post("/get_settings.php?key=k", std::string(), "text/xml;charset=utf-8");
    // A closed connection can reach the client as no result at all or as an answer without a body,
    // so both pass.
    EXPECT_TRUE(!settings || settings->body.empty());

    EXPECT_TRUE(collector.Stop(10000));
    const QByteArray log = collector.Errors().toUtf8();
    // Three packages answered 500 and one closed settings request make the 4 in the total.
    EXPECT_TRUE(log.contains("norvex-collector: injected 4 faults: package 500 x3, closed x0, delayed x0; "
                             "settings 500 x0, closed x1, delayed x0"))
        << log.toStdString();
}

TEST(FaultyCollectorProgram, RefusesBadFaultOptions)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("db.sqlite"));
    // In order: a rate above 1, an unknown fault name, a negative seed, and a seed given without
    // any faults.
    const QStringList cases[] = {
        {QStringLiteral("--faults"), QStringLiteral("error=2")},
        {QStringLiteral("--faults"), QStringLiteral("lag=0.1")},
        {QStringLiteral("--faults"), QStringLiteral("error=0.1"), QStringLiteral("--seed"), QStringLiteral("-1")},
        {QStringLiteral("--seed"), QStringLiteral("5")},
    };
    for (const QStringList& extra : cases) {
        QProcess process;
        process.start(Program, QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                                           QStringLiteral("--db"), db}
                                   + extra);
        // A program that accepted the options would keep serving, so the wait would time out here.
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 2) << extra.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("usage:"));
    }
}

} // namespace
