// Store throughput: N sender programs at once, each emptying a cache folder of typical
// documents into one norvex-collector, once with the collector on SQLite and once on a
// local ClickHouse, in the same run. Prints one line with both rates.
//
//   bench_store --work DIR --clickhouse-server PROGRAM [--senders N] [--documents N]

#include "bench/BenchFolder.h"
#include "bench/ChildProcess.h"
#include "bench/TypicalEvent.h"
#include "tests/clickhouse/ClickHouseServer.h"
#include "tests/support/CollectorProcess.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "collector/ClickHouseStore.h"
#include "collector/EventStore.h"

#include <QCoreApplication>
#include <QDir>

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Norvex::Bench;
using namespace Norvex::Collector;
using namespace Norvex::Tracking;

namespace {

using Clock = std::chrono::steady_clock;

struct Run
{
    QString work;
    std::string senderProgram;
    std::string collectorProgram;
    int senders = 8;
    int documents = 5000;
};

// N folders of documents, N senders started together into the collector serving `store`;
// the events per second from the first start to the last exit, or 0 on any failure.
double Deliver(const Run& run, const std::string& name, const std::vector<std::string>& storeArguments,
               StatisticsStore& check)
{
    std::vector<QString> folders;
    for (int i = 0; i < run.senders; ++i) {
        const QString key = QStringLiteral("%1-%2").arg(QString::fromStdString(name)).arg(i);
        const QString folder = BenchFolder::Fresh(BenchFolder::CacheFolder(key, QLatin1String(TypicalEvent::ProductVersion)));
        if (TypicalEvent::Prefill(folder, run.documents).size() != run.documents) {
            std::cerr << "bench_store: cannot fill " << folder.toStdString() << "\n";
            return 0;
        }
        folders.push_back(folder);
    }
    ::sync();

    CollectorProcess collector(QString::fromStdString(run.collectorProgram));
    const std::string log = (run.work + QStringLiteral("/collector-")).toStdString() + name + ".log";
    collector.SetErrorFile(QString::fromStdString(log));
    QStringList serve;
    for (const std::string& argument : storeArguments)
        serve << QString::fromStdString(argument);
    if (!collector.Start(serve)) {
        std::cerr << "bench_store: norvex-collector did not serve; see " << log << "\n";
        return 0;
    }
    const int port = collector.Port();

    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < run.senders; ++i) {
        NorvexSoftwareStatisticsInitParams params;
        params.productKey = QStringLiteral("%1-%2").arg(QString::fromStdString(name)).arg(i);
        params.productName = QLatin1String(TypicalEvent::ProductName);
        params.productVendor = QStringLiteral("Norvex");
        params.productVersion = QLatin1String(TypicalEvent::ProductVersion);
        params.productPackage = QStringLiteral("studio-pro");
        params.userIdMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");
        params.userIdSha1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        NorvexProxySettings proxy;
        proxy.scheme = QStringLiteral("http");
        proxy.host = QStringLiteral("127.0.0.1:%1").arg(port);
        proxy.reservedFlag = false;
        proxy.port = port;
        QStringList arguments;
        arguments << params << proxy << folders[static_cast<std::size_t>(i)];
        std::vector<std::string> command{run.senderProgram};
        for (const QString& argument : arguments)
            command.push_back(argument.toStdString());
        commands.push_back(std::move(command));
    }

    std::vector<std::unique_ptr<ChildProcess>> senders;
    const Clock::time_point start = Clock::now();
    for (const auto& command : commands) {
        senders.push_back(std::make_unique<ChildProcess>());
        if (!senders.back()->Start(command, std::string(), false)) {
            std::cerr << "bench_store: a sender did not start\n";
            return 0;
        }
    }
    bool ok = true;
    for (auto& sender : senders)
        ok = sender->Wait() == 0 && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    collector.Stop();

    StoreTotals totals;
    const qint64 expected = static_cast<qint64>(run.senders) * run.documents;
    if (!ok || !check.ReadTotals(totals) || totals.events != expected) {
        std::cerr << "bench_store: " << name << " holds " << totals.events << " of " << expected << " events"
                  << (ok ? "" : "; a sender failed") << "\n";
        return 0;
    }
    for (const QString& folder : folders) {
        if (BenchFolder::CountEntries(folder) != 0) {
            std::cerr << "bench_store: a sender left documents in " << folder.toStdString() << "\n";
            return 0;
        }
    }
    return expected / seconds;
}

} // namespace

int main(int argc, char* argv[])
{
    Run run;
    QString clickhouseServer;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            run.work = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--clickhouse-server") == 0 && i + 1 < argc)
            clickhouseServer = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--senders") == 0 && i + 1 < argc)
            run.senders = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--documents") == 0 && i + 1 < argc)
            run.documents = std::max(1, std::atoi(argv[++i]));
        else {
            std::cerr << "usage: bench_store --work DIR --clickhouse-server PROGRAM [--senders N] [--documents N]\n";
            return 2;
        }
    }
    if (run.work.isEmpty() || clickhouseServer.isEmpty()) {
        std::cerr << "usage: bench_store --work DIR --clickhouse-server PROGRAM [--senders N] [--documents N]\n";
        return 2;
    }
    BenchFolder::PrepareEnvironment(run.work);
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NorvexBench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_store"));

    const QString bin = QCoreApplication::applicationDirPath();
    run.senderProgram = (bin + QStringLiteral("/NorvexStatistics")).toStdString();
    run.collectorProgram = (bin + QStringLiteral("/norvex-collector")).toStdString();

    const std::string database = (run.work + QStringLiteral("/store.sqlite")).toStdString();
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((database + suffix).c_str());
    EventStore sqlite;
    // The collector creates the file; the check opens it once the run is over.
    const double sqliteRate = [&] {
        EventStore creator;
        if (!creator.Open(QString::fromStdString(database), StatisticsStore::OpenMode::CreateOrOpen))
            return 0.0;
        creator.Close();
        if (!sqlite.Open(QString::fromStdString(database), StatisticsStore::OpenMode::ExistingOnly))
            return 0.0;
        return Deliver(run, "sqlite", {"--db", database}, sqlite);
    }();

    ClickHouseServer server;
    if (!server.Start(clickhouseServer, BenchFolder::Fresh(run.work + QStringLiteral("/clickhouse")),
                      ClickHouseServer::FreePorts())) {
        std::cerr << "bench_store: " << server.Error().toStdString() << "\n";
        return 1;
    }
    const std::string url = "clickhouse://127.0.0.1:" + std::to_string(server.GetPorts().http) + "/bench";
    ClickHouseStore clickhouse;
    ClickHouseAddress address;
    QString error;
    double clickhouseRate = 0;
    if (ClickHouseStore::ParseUrl(QString::fromStdString(url), address, error)
        && clickhouse.Open(address, StatisticsStore::OpenMode::CreateOrOpen))
        clickhouseRate = Deliver(run, "clickhouse", {"--store", url}, clickhouse);
    server.Stop();

    std::printf("store delivery, %d senders x %d documents at once: ClickHouse %.0f events/s, SQLite %.0f events/s, "
                "ClickHouse / SQLite %.2f\n",
                run.senders, run.documents, clickhouseRate, sqliteRate,
                sqliteRate > 0 ? clickhouseRate / sqliteRate : 0.0);
    return clickhouseRate > 0 && sqliteRate > 0 ? 0 : 1;
}
