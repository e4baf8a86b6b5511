#pragma once

#include "ClickHouseRelay.h"

#include "clickhouse/ClickHouseServer.h"
#include "support/CollectorProcess.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace NorvexTorture {

struct TortureOptions
{
    int hosts = 4;
    int events = 250;          // per host
    double seconds = 30;       // how long each host takes to track its events
    int reinitMs = 2000;       // hosts initialise again this often, each time starting a sender
    int hostKills = 1;         // hosts killed mid-run, in the second phase
    bool senderKills = true;
    int killMinMs = 300;       // pause between two sender kills, drawn from [min, max]
    int killMaxMs = 1500;
    QString faults = QStringLiteral(
        "error=0.08,close=0.08,delay=0.03,stray=0.05,settings-error=0.05,settings-close=0.05,settings-delay=0.02");
    std::uint64_t seed = 1;
    QString workDir;           // empty: a fresh temporary folder, removed after a clean run
    bool keep = false;
    bool verbose = false;      // keep the library's and the sender's information lines
    int drainAttempts = 6;
    bool diskFull = true;      // the disk-full phase at the end (skipped where no tmpfs can be mounted)
    // The poison phase: documents the senders must set aside in rejected/ while the
    // ordinary ones of a host whose standard error is an unread pipe all arrive.
    int poisonOversized = 1;   // above the senders' read limit
    int poisonRefused = 2;     // above the collector's body limit of this phase: refused with 413
    int pipeHostEvents = 200;  // events of the host with the unread pipe
    // While the hosts track, the collector is restarted twice on its port (once stopped, once
    // killed). The ClickHouse run: the collector stores into a clickhouse-server of the run's
    // own (this program), reached through a relay, which is also killed three times and started
    // again: at a random moment, after it took a batch's package rows and before its answer
    // came back, and between a batch's event rows and its package rows.
    bool clickhouse = false;
    QString clickhouseServer;
};

struct TortureFigures
{
    int hosts = 0;
    long long acknowledged = 0;
    long long sendersStarted = 0;
    long long sendersKilled = 0;
    long long hostsKilled = 0;
    long long faultsInjected = 0;
    long long delivered = 0;        // distinct acknowledged-or-not SEQs the database holds
    long long lost = 0;             // acknowledged SEQs the database lacks
    long long duplicated = 0;       // events the collector counts more than once
    long long left = 0;             // documents still in the cache folder at the end
    long long unacknowledgedDelivered = 0;
    long long locksLeft = 0;
    long long setAside = 0;         // documents in rejected/ at the end
    long long setAsideExpected = 0; // poison documents written
    long long pipeHostMs = 0;       // how long the host with the unread pipe took to end
    long long collectorRestarts = 0;
    long long clickhouseKills = 0;
    long long windowKills = 0;      // ClickHouse kills between a batch's event rows and its package rows
    long long answerKills = 0;      // ClickHouse kills after it took a batch's package rows, before the answer
    long long storedRows = 0;       // event rows ClickHouse holds, resent ones included
    long long orphanRows = 0;       // event rows whose package row was never written
};

// Drives one torture run: a collector with faults, hosts that share one cache folder, a
// killer of sender programs and hosts, a clean drain, and the comparison of what the hosts
// were promised with what the collector holds.
class TortureRun
{
public:
    explicit TortureRun(TortureOptions options);
    ~TortureRun();

    // 0 when every acknowledged event arrived and the cache is empty, 1 when not, 2 when the
    // run itself could not be carried out, SkippedCode for a ClickHouse run without ClickHouse.
    int Run();

    static constexpr int SkippedCode = 77;

private:
    struct Host
    {
        std::unique_ptr<QProcess> process;
        QString ackPath;
        long long acknowledged = 0; // lines seen so far
        qint64 ackOffset = 0;
        bool killed = false;
        bool done = false;
    };

    bool Prepare();
    bool StartCollector(bool withFaults, qint64 maxBody = 0, int port = 0);
    // Stops (or kills) the collector and starts it again on the same port, faults and all.
    bool RestartCollector(bool kill);
    // Adds the faults the collector that just ended injected to the figures.
    void TallyFaults();
    bool StartClickHouse();
    enum class Moment { Random, BeforePackageRows, BeforeAnswer };
    bool KillClickHouse(Moment moment);
    // The ClickHouse run's faults, each once the hosts are this far; false once one failed.
    bool MidRunFaults(double progress);
    bool ReadClickHouseRows();
    bool PoisonPhase();
    void StopCollector();
    bool StartHosts();
    void WatchHosts();
    bool WaitForSenders(int timeoutMs);
    bool Drain();
    qint64 HeldBackMs();
    bool Compare();
    void PrintFigures() const;

    void ReadProgress(Host& host);
    std::vector<qint64> SenderProcesses() const;
    bool IsSender(qint64 pid) const;
    long long CountLines(const QString& path, const QString& text) const;
    long long CountDocuments() const;
    void Fail(const QString& message);

    TortureOptions m_options;
    QString m_work;
    bool m_ownsWork = false;
    QString m_bin;
    QString m_cacheFolder;
    QString m_db;
    QProcessEnvironment m_environment;
    std::unique_ptr<CollectorProcess> m_collector;
    QString m_collectorLog;
    QString m_faultSummary;
    int m_collectorRuns = 0;
    QString m_serverUrl;
    std::vector<Host> m_hosts;
    std::vector<QString> m_extraAcks; // acknowledgement files of the phase hosts
    std::mt19937_64 m_random;
    TortureFigures m_figures;
    std::set<QString> m_acknowledged;
    std::set<QString> m_emptyLocks;
    bool m_failed = false;
    std::unique_ptr<ClickHouseServer> m_clickhouse;
    QString m_clickhouseFolder;
    ClickHouseRelay m_relay;
    std::size_t m_midRunStep = 0;
};

} // namespace NorvexTorture
