#include "ClickHouseServer.h"
#include "support/CollectorProcess.h"

#include "collector/ClickHouseStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <utility>

namespace {

const QString Program = QStringLiteral(NORVEX_CLICKHOUSE_SERVER);
constexpr int ProcessTimeoutMs = 90000;
constexpr int DeliveryDeadlineMs = 60000;
constexpr int Hosts = 8;
constexpr int EventsPerHost = 25;


qint64 Figure(ClickHouseServer& shard, const char* statement)
{
    QByteArray answer;
    EXPECT_TRUE(shard.Query(QString::fromLatin1(statement), answer)) << shard.Error().toStdString();
    return answer.trimmed().toLongLong();
}

class ShardedClickHouseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (Program.isEmpty())
            GTEST_SKIP() << "no clickhouse-server was found when this build was configured: scripts/setup "
                            "--clickhouse installs it (CI does)";
        ASSERT_TRUE(m_home.isValid());
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            m_environment.remove(QString::fromLatin1(name));
    }

    QString RunHost(const QString& server, int host)
    {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(QStringLiteral(NORVEX_DASHBOARD_HOST),
                      {QStringLiteral("--server"), server, QStringLiteral("--key"), QStringLiteral("host-%1").arg(host),
                       QStringLiteral("--version"), QStringLiteral("1.0.0.0"), QStringLiteral("--event"),
                       QStringLiteral("ShardEvent"), QStringLiteral("--count"), QString::number(EventsPerHost),
                       QStringLiteral("--label"), QStringLiteral("run %1").arg(host)});
        if (!process.waitForFinished(ProcessTimeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "host " << host << " did not finish";
            return {};
        }
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        EXPECT_EQ(process.exitCode(), 0) << output.toStdString() << process.readAllStandardError().toStdString();
        for (const QString& line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("cache-folder=")))
                return line.mid(13);
        }
        return {};
    }

    // A delivered document is deleted by its sender: once every folder is empty, every
    // tracked event was acknowledged by a collector.
    static bool AwaitEmpty(const QStringList& folders)
    {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + DeliveryDeadlineMs;
        for (;;) {
            bool empty = true;
            for (const QString& folder : folders)
                empty = empty && QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty();
            if (empty)
                return true;
            if (QDateTime::currentMSecsSinceEpoch() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
    }

    QJsonObject Report(int httpPort)
    {
        QProcess report;
        report.start(QStringLiteral(NORVEX_COLLECTOR_PROGRAM),
                     {QStringLiteral("report"), QStringLiteral("--store"),
                      QStringLiteral("clickhouse://127.0.0.1:%1/norvex?cluster=norvex").arg(httpPort),
                      QStringLiteral("--json"), QStringLiteral("--latest"), QStringLiteral("0")});
        EXPECT_TRUE(report.waitForFinished(ProcessTimeoutMs));
        EXPECT_EQ(report.exitCode(), 0) << report.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(report.readAllStandardOutput()).object();
    }

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
};

TEST_F(ShardedClickHouseTest, TwoCollectorsWriteThroughOneDistributedTableAndEveryEventLandsOnce)
{
    ClickHouseServer shard1;
    ClickHouseServer shard2;
    ClickHouseServer::Ports ports1;
    ClickHouseServer::Ports ports2;
    // Another test may take a port between our look and the servers' binds: try anew.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        shard1.Stop();
        shard2.Stop();
        const std::vector<ClickHouseServer::Ports> ports = ClickHouseServer::FreePorts(2);
        ports1 = ports[0];
        ports2 = ports[1];
        const std::vector<int> shards{ports1.tcp, ports2.tcp};
        started = shard1.Start(Program, m_home.filePath(QStringLiteral("shard1")), ports1, shards)
                  && shard2.Start(Program, m_home.filePath(QStringLiteral("shard2")), ports2, shards);
    }
    ASSERT_TRUE(started) << shard1.Error().toStdString() << shard2.Error().toStdString();

    // Each collector creates the local tables and the Distributed tables on its own node.
    CollectorProcess collectors[2] = {CollectorProcess(QStringLiteral(NORVEX_COLLECTOR_PROGRAM)),
                                      CollectorProcess(QStringLiteral(NORVEX_COLLECTOR_PROGRAM))};
    for (int i = 0; i < 2; ++i) {
        const int http = i == 0 ? ports1.http : ports2.http;
        ASSERT_TRUE(collectors[i].Start({QStringLiteral("--store"), QStringLiteral("clickhouse://127.0.0.1:%1/norvex?cluster=norvex").arg(http)}))
            << collectors[i].Errors().toStdString();
    }
    QStringList folders;
    for (int host = 0; host < Hosts; ++host)
        folders << RunHost(collectors[host % 2].Url(), host);
    ASSERT_TRUE(AwaitEmpty(folders));

    // Every acknowledged event, identified by its host and index, is on exactly one shard;
    // a second copy would be the protocol's at-least-once duplicate, and is counted.
    std::map<std::pair<QString, QString>, int> copies;
    qint64 rows[2] = {0, 0};
    ClickHouseServer* nodes[2] = {&shard1, &shard2};
    for (int i = 0; i < 2; ++i) {
        QByteArray answer;
        ASSERT_TRUE(nodes[i]->Query(QStringLiteral("SELECT product_key, param_values[indexOf(param_names, 'index')] AS idx,"
                                                   " count() AS copies FROM norvex.events_local"
                                                   " GROUP BY product_key, idx FORMAT JSONEachRow"),
                                    answer))
            << nodes[i]->Error().toStdString();
        for (const QByteArray& line : answer.split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject row = QJsonDocument::fromJson(line).object();
            const int n = row.value(QStringLiteral("copies")).toInt();
            copies[{row.value(QStringLiteral("product_key")).toString(), row.value(QStringLiteral("idx")).toString()}] += n;
            rows[i] += n;
        }
    }
    int duplicates = 0;
    for (const auto& entry : copies)
        duplicates += entry.second - 1;
    std::cout << "sharded: " << rows[0] << " + " << rows[1] << " event rows on two shards, " << copies.size()
              << " distinct events, " << duplicates << " at-least-once duplicates" << std::endl;
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(Hosts * EventsPerHost));
    for (int host = 0; host < Hosts; ++host) {
        for (int index = 0; index < EventsPerHost; ++index)
            EXPECT_EQ(copies.count({QStringLiteral("host-%1").arg(host), QString::number(index)}), 1u) << host << " " << index;
    }
    EXPECT_GT(rows[0], 0);
    EXPECT_GT(rows[1], 0);
    EXPECT_EQ(rows[0] + rows[1], Hosts * EventsPerHost + duplicates);

    // The report over the Distributed tables, from either node, is the sum of the shards.
    const qint64 packages = Figure(shard1, "SELECT count() FROM norvex.packages_local")
                            + Figure(shard2, "SELECT count() FROM norvex.packages_local");
    const qint64 events = Figure(shard1, "SELECT sum(event_count) FROM norvex.packages_local")
                          + Figure(shard2, "SELECT sum(event_count) FROM norvex.packages_local");
    const qint64 settings = Figure(shard1, "SELECT count() FROM norvex.settings_requests_local")
                            + Figure(shard2, "SELECT count() FROM norvex.settings_requests_local");
    EXPECT_EQ(events, rows[0] + rows[1]);
    EXPECT_GE(settings, Hosts);
    for (int http : {ports1.http, ports2.http}) {
        const QJsonObject report = Report(http);
        const QJsonObject totals = report.value(QStringLiteral("totals")).toObject();
        EXPECT_EQ(totals.value(QStringLiteral("packages")).toInt(), packages);
        EXPECT_EQ(totals.value(QStringLiteral("events")).toInt(), events);
        EXPECT_EQ(totals.value(QStringLiteral("settingsRequests")).toInt(), settings);
        EXPECT_EQ(report.value(QStringLiteral("byName")).toArray(),
                  (QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("ShardEvent")},
                                          {QStringLiteral("count"), rows[0] + rows[1]}}}));
        EXPECT_EQ(report.value(QStringLiteral("byProduct")).toArray().size(), Hosts);
    }

    // Narrowed reads, as the dashboard makes them, pass their filter on to every shard.
    Norvex::Collector::ClickHouseStore store;
    Norvex::Collector::ClickHouseAddress address;
    QString error;
    ASSERT_TRUE(Norvex::Collector::ClickHouseStore::ParseUrl(
        QStringLiteral("clickhouse://127.0.0.1:%1/norvex?cluster=norvex").arg(ports2.http), address, error));
    ASSERT_TRUE(store.Open(address, Norvex::Collector::StatisticsStore::OpenMode::ExistingOnly))
        << store.LastError().toStdString();
    Norvex::Collector::EventFilter host3;
    host3.productKey = QStringLiteral("host-3");
    Norvex::Collector::StoreTotals narrowed;
    ASSERT_TRUE(store.ReadTotals(narrowed, host3)) << store.LastError().toStdString();
    EXPECT_EQ(narrowed.events, EventsPerHost);
    std::vector<Norvex::Collector::StoredEvent> latest;
    ASSERT_TRUE(store.ReadEvents(0, latest, host3)) << store.LastError().toStdString();
    EXPECT_EQ(latest.size(), static_cast<std::size_t>(EventsPerHost));

    // Packages sent again through the other node count once in the usage views: their claims
    // went to either shard, by package, and the look-up through the Distributed table reads
    // both. Enough packages that both shards hold some of the claims.
    Norvex::Collector::ClickHouseStore other;
    Norvex::Collector::ClickHouseAddress otherAddress;
    ASSERT_TRUE(Norvex::Collector::ClickHouseStore::ParseUrl(
        QStringLiteral("clickhouse://127.0.0.1:%1/norvex?cluster=norvex").arg(ports1.http), otherAddress, error));
    ASSERT_TRUE(other.Open(otherAddress, Norvex::Collector::StatisticsStore::OpenMode::ExistingOnly))
        << other.LastError().toStdString();
    constexpr int Resent = 24;
    const Norvex::Collector::PackageReceipt receipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("again"),
                                                    QStringLiteral("1.0.0.0"), QStringLiteral("1.0.0.0"),
                                                    QStringLiteral("2024-05-01T12:00:00"), 100};
    std::vector<Norvex::Collector::Package> sentTwice(Resent);
    std::vector<Norvex::Collector::PackageWrite> writes;
    for (int p = 0; p < Resent; ++p) {
        for (int e = 0; e < 2; ++e)
            sentTwice[p].events.push_back(Norvex::Collector::PackageEvent{
                QStringLiteral("Again"),
                {Norvex::Collector::PackageParam{QStringLiteral("DATE_TIME"), QStringLiteral("text"),
                                                 QStringLiteral("2024-05-01T09:00:00")},
                 Norvex::Collector::PackageParam{QStringLiteral("HUID"), QStringLiteral("text"),
                                                 QStringLiteral("again-%1").arg(p)}},
                QStringLiteral("%1").arg(p * 2 + e, 32, 16, QLatin1Char('0'))});
        writes.push_back({&receipt, &sentTwice[p]});
    }
    std::vector<qint64> ids;
    ASSERT_TRUE(store.StorePackages(writes, ids)) << store.LastError().toStdString();
    ASSERT_TRUE(other.StorePackages(writes, ids)) << other.LastError().toStdString();
    for (ClickHouseServer* node : nodes)
        EXPECT_GT(Figure(*node, "SELECT count() FROM norvex.usage_counts_local WHERE kind = 6 AND huid LIKE 'again-%'"), 0);
    std::vector<Norvex::Collector::NameParameters> names;
    Norvex::Collector::EventFilter again;
    again.productKey = QStringLiteral("again");
    ASSERT_TRUE(other.ReadParameters(names, again)) << other.LastError().toStdString();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].events, Resent * 2);

    for (CollectorProcess& collector : collectors)
        EXPECT_TRUE(collector.Stop()) << collector.Errors().toStdString();
    shard1.Stop();
    shard2.Stop();
}

} // namespace
