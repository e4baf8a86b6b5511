/*
 * Runs a whole torture session and turns it into an exit code: it starts the server side and the
 * host programs, breaks them while events flow, then lets a fault-free collector take what is
 * left. Acknowledged events travel from the hosts' ack files into a set, stored events are read
 * back from the collector's database, and the difference gives the lost and duplicated counts.
 * Run() fixes the order of the phases, and the later ones rely on state the earlier ones set: the
 * work folder, the cache folder, the server URL and the current collector log. Fail() marks the
 * run as failed but does not stop it, so callers return by themselves where going on makes no
 * sense.
 */
#include "TortureRun.h"

#include "DiskFullPhase.h"

#include "collector/ClickHouseStore.h"
#include "collector/EventStore.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>

namespace NorvexTorture {

namespace {

// Where the hosts' tracker puts its documents: the cache location of the host program's
// organisation and name, then the product key and version the hosts use.
const char CacheSubfolder[] = "NorvexTorture/torture-host/norvex-torture/3.1.4.1";
// Run() counts the lines of the *.launches files that equal this text after trimming, and that sum
// is the "senders started" figure. A line with anything more on it would not count.
const char LaunchLine[] = "Send cached events";
// TallyFaults() looks for the two texts below in the collector's log. The summary is tested first,
// as a prefix, so a summary line is not counted as one more fault.
const char FaultMark[] = "injected fault";
const char FaultSummary[] = "norvex-collector: injected ";
// A little more than the age at which senders judge an empty lock stale.
constexpr qint64 EmptyLockWaitMs = 7000;
const char ClickHouseDatabase[] = "norvex_torture";
// How far the hosts are when each of the mid-run faults strikes, in order: ClickHouse killed,
// the relay holding back the answer to the next package insert until ClickHouse is killed,
// the collector stopped and started, the relay holding the next package insert itself until
// ClickHouse is killed, the collector killed and started. Without ClickHouse, only the
// collector's restarts.
constexpr double MidRunAt[] = {0.15, 0.25, 0.35, 0.5, 0.7};

// Reads until end of file instead of asking for the size, because files in /proc report a size of
// 0. The bytes are appended with their length, so the NUL separators of a cmdline file survive. A
// process that is already gone gives an empty string.
std::string ReadProcFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Runs `step` on the event loop every `intervalMs` until it returns false.
void Loop(int intervalMs, const std::function<bool()>& step)
{
    // The first step is called directly, before the event loop runs. A quit() at that point would
    // have no effect on a later exec(), so its result decides whether exec() is entered at all;
    // from then on the timer's calls end the loop through quit().
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(intervalMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (!step())
            loop.quit();
    });
    tick.start();
    if (step())
        loop.exec();
}

} // namespace

// The generator is seeded from m_options, not from the parameter, which has been moved from by
// then. That needs m_options to be declared before m_random in the class, since members are
// initialised in the order of their declaration.
TortureRun::TortureRun(TortureOptions options) : m_options(std::move(options)), m_random(m_options.seed)
{
    m_figures.hosts = m_options.hosts;
}

// Takes things down from the outside in: hosts first, then the collector they talk to, then the
// relay and ClickHouse behind it, and the files last. StopCollector() can itself report a failure,
// so m_failed is looked at after it. A failed run keeps its folder; otherwise the folder is
// removed if this run created it and --keep was not given. A folder named with --work is never
// removed here.
TortureRun::~TortureRun()
{
    for (Host& host : m_hosts) {
        if (host.process && host.process->state() != QProcess::NotRunning) {
            host.process->kill();
            host.process->waitForFinished(5000);
        }
    }
    StopCollector();
    // Its data lives in the work folder.
    m_relay.Stop();
    m_clickhouse.reset();
    if (m_failed && !m_work.isEmpty())
        std::cerr << "norvex-torture: the run's files are kept in " << m_work.toStdString() << std::endl;
    else if (m_ownsWork && !m_options.keep)
        QDir(m_work).removeRecursively();
}

// Only records and prints. The run goes on unless the caller returns, which lets one run report
// several failures; m_failed also ends further mid-run faults in WatchHosts() and keeps the files
// in the destructor.
void TortureRun::Fail(const QString& message)
{
    m_failed = true;
    std::cerr << "norvex-torture: " << message.toStdString() << std::endl;
}

// Checks the programs, picks the work folder and derives every path the later phases use. Nothing
// may be started before it, as the child processes take m_environment and their log files go into
// m_work.
bool TortureRun::Prepare()
{
    m_bin = QCoreApplication::applicationDirPath();
    for (const char* program : {"norvex-collector", "norvex-torture-host", "NorvexStatistics"}) {
        if (!QFileInfo(m_bin + QLatin1Char('/') + QLatin1String(program)).isExecutable()) {
            Fail(QStringLiteral("%1 is not built beside this program in %2").arg(QLatin1String(program), m_bin));
            return false;
        }
    }
    if (m_options.workDir.isEmpty()) {
        QTemporaryDir temporary(QDir::tempPath() + QStringLiteral("/norvex-torture-XXXXXX"));
        if (!temporary.isValid()) {
            Fail(QStringLiteral("cannot create a work folder"));
            return false;
        }
        // The QTemporaryDir object dies at the end of this block and would take the folder with
        // it, so automatic removal is switched off and the destructor does the job, guided by
        // m_ownsWork.
        temporary.setAutoRemove(false);
        m_work = temporary.path();
        m_ownsWork = true;
    } else {
        m_work = QDir(m_options.workDir).absolutePath();
        // Old .ack or .launches files would be mixed into this run's counts, so a given folder
        // must be new or empty.
        if (QDir(m_work).exists() && !QDir(m_work).isEmpty()) {
            Fail(QStringLiteral("the work folder %1 is not empty").arg(m_work));
            return false;
        }
        QDir().mkpath(m_work);
    }

    // One home for the whole run, apart from the user's own, shared by every host.
    const QString home = m_work + QStringLiteral("/home");
    QDir().mkpath(home);
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert(QStringLiteral("HOME"), home);
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    if (!m_options.verbose)
        m_environment.insert(QStringLiteral("GLOG_minloglevel"), QStringLiteral("1"));
    // This is a prediction of where the hosts' tracker will write, built from the XDG_CACHE_HOME
    // set above. Senders are recognised by this path and documents are counted in it, so Run()
    // later compares it with the folder that each host printed.
    m_cacheFolder = home + QStringLiteral("/.cache/") + QLatin1String(CacheSubfolder);
    m_db = m_work + QStringLiteral("/collector.sqlite");
    return true;
}

// Starts a collector and leaves its address in m_serverUrl, which hosts and drain runs started
// afterwards are given. A port or maxBody of 0 leaves that argument out, so the collector's own
// default applies. Each start gets a new log file, collector-1.log, collector-2.log and so on; the
// previous log must be tallied before this call, because m_collectorLog then names the new one.
bool TortureRun::StartCollector(bool withFaults, qint64 maxBody, int port)
{
    ++m_collectorRuns;
    m_collectorLog = m_work + QStringLiteral("/collector-%1.log").arg(m_collectorRuns);
    m_collector = std::make_unique<CollectorProcess>(m_bin + QStringLiteral("/norvex-collector"));
    m_collector->SetEnvironment(m_environment);
    m_collector->SetErrorFile(m_collectorLog);
    // With ClickHouse the collector is given the relay's port, not the server's. Its inserts pass
    // through the relay that way, which is what lets MidRunFaults() hold one back, and the relay
    // must therefore be running already.
    QStringList arguments = m_options.clickhouse
        ? QStringList{QStringLiteral("--store"),
                      QStringLiteral("clickhouse://127.0.0.1:%1/%2").arg(m_relay.Port()).arg(QLatin1String(ClickHouseDatabase))}
        : QStringList{QStringLiteral("--db"), m_db};
    if (port > 0)
        arguments << QStringLiteral("--port") << QString::number(port);
    if (withFaults && !m_options.faults.isEmpty())
        arguments << QStringLiteral("--faults") << m_options.faults << QStringLiteral("--seed")
                  << QString::number(m_options.seed);
    if (maxBody > 0)
        arguments << QStringLiteral("--max-body") << QString::number(maxBody);
    // Its store fails often here; a short "try later" keeps the senders coming within the run.
    arguments << QStringLiteral("--retry-after") << QStringLiteral("1");
    if (!m_collector->Start(arguments, 30000)) {
        Fail(QStringLiteral("the collector gave no port: %1; see %2").arg(m_collector->StartError(), m_collectorLog));
        return false;
    }
    m_serverUrl = m_collector->Url();
    return true;
}

// Stops the collector, by kill or by a regular stop, and brings it back with the same fault list.
// The port is read first because the process object is gone afterwards, and the faults are tallied
// in between, while m_collectorLog still names the log of the collector that ended.
bool TortureRun::RestartCollector(bool kill)
{
    const int port = m_collector->Port();
    if (kill) {
        m_collector->Kill();
        m_collector.reset();
    } else {
        StopCollector();
    }
    TallyFaults();
    ++m_figures.collectorRestarts;
    // The hosts know its address: it comes back on the same port.
    return StartCollector(true, 0, port);
}

// Adds the faults of the collector that has just ended to the run's figures. Call it once per
// collector run and after the collector has stopped, since calling it twice on one log would count
// its faults twice.
void TortureRun::TallyFaults()
{
    // The collector sums its faults up when it stops; the per-request lines are the fallback
    // should it have died before that.
    QFile log(m_collectorLog);
    long long marked = 0;
    QString summary;
    if (log.open(QIODevice::ReadOnly)) {
        while (!log.atEnd()) {
            const QByteArray line = log.readLine().trimmed();
            if (line.startsWith(FaultSummary)) {
                summary = QString::fromUtf8(line.mid(static_cast<int>(std::strlen(FaultSummary))));
            } else if (line.contains(FaultMark)) {
                ++marked;
            }
        }
    }
    // The first word after the prefix is the number: a summary that goes on with "12 ..." adds 12,
    // whatever the number of marked lines. With no summary the word is empty, the conversion fails
    // and the marked lines are added instead.
    bool ok = false;
    const long long summed = summary.section(QLatin1Char(' '), 0, 0).toLongLong(&ok);
    m_figures.faultsInjected += ok ? summed : marked;
    if (!summary.isEmpty())
        m_faultSummary += (m_faultSummary.isEmpty() ? QString() : QStringLiteral("; then ")) + summary;
}

// Brings up the server first and the relay second, as the relay is pointed at the server's HTTP
// port. Each of the three attempts asks for a fresh set of free ports, since retrying the same
// ones could meet the same conflict.
bool TortureRun::StartClickHouse()
{
    m_clickhouseFolder = m_work + QStringLiteral("/clickhouse");
    m_clickhouse = std::make_unique<ClickHouseServer>();
    // Another program may take a port between our look and the server's bind: try anew.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt)
        started = m_clickhouse->Start(m_options.clickhouseServer, m_clickhouseFolder, ClickHouseServer::FreePorts());
    if (!started) {
        Fail(QStringLiteral("clickhouse-server did not start: %1").arg(m_clickhouse->Error()));
        return false;
    }
    if (!m_relay.Start(m_clickhouse->GetPorts().http)) {
        Fail(m_relay.Error());
        return false;
    }
    return true;
}

// Kills the server, releases a held insert and starts the server again on its data. `moment` only
// chooses which counters grow: all kills count in clickhouseKills, and the two window kinds are
// counted again by themselves, because Run() requires at least one of each.
bool TortureRun::KillClickHouse(Moment moment)
{
    // The kill comes before EndHold(). Released first, the held insert or answer could still get
    // through, and the window this kill is meant to hit would have closed.
    m_clickhouse->Kill();
    ++m_figures.clickhouseKills;
    if (moment == Moment::BeforePackageRows)
        ++m_figures.windowKills;
    if (moment == Moment::BeforeAnswer)
        ++m_figures.answerKills;
    // The held package insert finds its server gone.
    m_relay.EndHold();
    // It comes back on the ports it had, because the relay was started with that HTTP port and the
    // collector knows only the relay.
    if (!m_clickhouse->Start(m_options.clickhouseServer, m_clickhouseFolder, m_clickhouse->GetPorts())) {
        Fail(QStringLiteral("clickhouse-server did not start again after it was killed: %1; see %2")
                 .arg(m_clickhouse->Error(), m_clickhouseFolder));
        return false;
    }
    return true;
}

// Called on each tick with the acknowledged share of all events, from 0 to 1. It first completes a
// hold that has caught an insert, by killing ClickHouse, then takes at most one new step from
// MidRunAt. With 4 hosts of 250 events the first step is due at 150 acknowledged events, 150 /
// 1000 = 0.15. False means that a server did not come back; Fail() has been called by then.
bool TortureRun::MidRunFaults(double progress)
{
    constexpr std::size_t Steps = sizeof MidRunAt / sizeof MidRunAt[0];
    // A held insert is the window: the batch's event rows are in and its package rows are not,
    // or they are and their answer is not back.
    bool passedOn = false;
    if (m_relay.Holding(&passedOn) && !KillClickHouse(passedOn ? Moment::BeforeAnswer : Moment::BeforePackageRows))
        return false;
    // One at a time: a collector stopping now would wait for the held insert.
    if (m_relay.Pending() || m_midRunStep >= Steps || progress < MidRunAt[m_midRunStep])
        return true;
    // The step counter moves on before the case runs, so a step is never repeated, even if it
    // fails. It also means that inside case 1 the counter is already 2 and inside case 3 it is 4:
    // the comparison below is true for the first hold, which keeps back the answer, and false for
    // the second, which keeps back the insert itself.
    switch (m_midRunStep++) {
    case 0:
        return !m_options.clickhouse || KillClickHouse(Moment::Random);
    case 1:
    case 3:
        if (m_options.clickhouse)
            m_relay.HoldNextPackageInsert(m_midRunStep == 2);
        return true;
    case 2:
        return RestartCollector(false);
    default:
        return RestartCollector(true);
    }
}

// May be called when no collector is running and then does nothing, which lets Run() and the
// destructor call it without asking. A collector that outlasts the 60 s is a failure of the run,
// but its object is dropped all the same, so that a new one can be started.
void TortureRun::StopCollector()
{
    if (!m_collector)
        return;
    bool timedOut = false;
    m_collector->Stop(60000, &timedOut);
    if (timedOut)
        Fail(QStringLiteral("the collector did not stop on SIGTERM"));
    m_collector.reset();
}

// Starts the hosts with ids from 0 upwards; the id is also in the names of their files. A host
// joins m_hosts once it has started, and one that fails to start ends the run's setup.
bool TortureRun::StartHosts()
{
    for (int i = 0; i < m_options.hosts; ++i) {
        Host host;
        host.ackPath = m_work + QStringLiteral("/host-%1.ack").arg(i);
        host.process = std::make_unique<QProcess>();
        host.process->setProcessEnvironment(m_environment);
        host.process->setStandardOutputFile(m_work + QStringLiteral("/host-%1.out").arg(i));
        host.process->setStandardErrorFile(m_work + QStringLiteral("/host-%1.log").arg(i));
        host.process->start(m_bin + QStringLiteral("/norvex-torture-host"),
                            {QStringLiteral("--id"), QString::number(i), QStringLiteral("--events"),
                             QString::number(m_options.events), QStringLiteral("--seconds"),
                             QString::number(m_options.seconds), QStringLiteral("--reinit-ms"),
                             QString::number(m_options.reinitMs), QStringLiteral("--server"), m_serverUrl,
                             QStringLiteral("--ack"), host.ackPath, QStringLiteral("--launches"),
                             m_work + QStringLiteral("/host-%1.launches").arg(i)});
        if (!host.process->waitForStarted(10000)) {
            Fail(QStringLiteral("host %1 did not start: %2").arg(i).arg(host.process->errorString()));
            return false;
        }
        m_hosts.push_back(std::move(host));
    }
    return true;
}

// Adds the lines a host has appended to its ack file since the last look, starting from ackOffset.
// A file that does not exist yet leaves the count as it is.
void TortureRun::ReadProgress(Host& host)
{
    QFile file(host.ackPath);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(host.ackOffset))
        return;
    const QByteArray added = file.readAll();
    // Only whole lines count; a line being written is read on the next look.
    const int end = added.lastIndexOf('\n') + 1;
    // For "a\nb\nc" the last newline is at index 3, so `end` is 4: two lines are counted, the
    // offset moves by 4 and the "c" is read again next time. With no newline lastIndexOf gives -1,
    // `end` is 0 and nothing moves.
    host.acknowledged += added.left(end).count('\n');
    host.ackOffset += end;
}

// Tells this run's senders from those of the user or of another run by comparing both the program
// name and the cache folder. A process that has exited has an empty or absent cmdline and is not
// taken for a sender.
bool TortureRun::IsSender(qint64 pid) const
{
    const std::string cmdline = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // The arguments in cmdline each end with a NUL. After the last one `start` equals the size and
    // the loop ends, so no empty argument is added that would hide the cache folder from back().
    while (start < cmdline.size()) {
        const std::size_t stop = cmdline.find('\0', start);
        arguments.push_back(cmdline.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        if (stop == std::string::npos)
            break;
        start = stop + 1;
    }
    if (arguments.empty())
        return false;
    const std::string& program = arguments.front();
    const std::size_t slash = program.find_last_of('/');
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    // The cache folder is the last item of a sender's command line.
    return name == "NorvexStatistics" && arguments.back() == m_cacheFolder.toStdString();
}

std::vector<qint64> TortureRun::SenderProcesses() const
{
    std::vector<qint64> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        // Processes are the entries of /proc whose whole name is a number. The test on `end` drops
        // names such as "self", where the conversion stops before the end of the name.
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && IsSender(pid))
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

// Drives the middle of the run until no host is left: it follows the ack files, triggers the
// mid-run faults, and kills senders and hosts. Progress is measured in acknowledged events and not
// in time, so the faults strike at the same share of the work on a slow machine.
void TortureRun::WatchHosts()
{
    const long long total = static_cast<long long>(m_options.hosts) * m_options.events;
    std::vector<double> killAt;
    // The kills are spread from 40% of all events upwards. Three of them fall due at 0.4, 0.4 +
    // 0.5 / 3 = 0.57 and 0.4 + 1 / 3 = 0.73.
    for (int k = 0; k < m_options.hostKills; ++k)
        killAt.push_back(0.4 + 0.5 * k / std::max(1, m_options.hostKills));
    std::size_t hostKillsDone = 0;

    QElapsedTimer clock;
    clock.start();
    // The planned duration plus four minutes of grace: 30 s of events give 30000 + 240000 = 270000
    // ms. Hosts still running then are killed and the run fails.
    const qint64 deadline = static_cast<qint64>(m_options.seconds * 1000) + 240000;
    std::uniform_int_distribution<int> pause(m_options.killMinMs, std::max(m_options.killMinMs, m_options.killMaxMs));
    qint64 nextSenderKill = pause(m_random);
    qint64 victimPid = 0;
    qint64 victimAt = 0;

    // One tick of the watch; true asks for another, false ends it. Finished hosts still add their
    // acknowledged lines to the sum, as the shares for the faults are taken of all hosts together.
    Loop(10, [&]() -> bool {
        bool running = false;
        long long acknowledged = 0;
        for (std::size_t i = 0; i < m_hosts.size(); ++i) {
            Host& host = m_hosts[i];
            ReadProgress(host);
            acknowledged += host.acknowledged;
            if (host.done)
                continue;
            if (host.process->state() == QProcess::NotRunning) {
                host.done = true;
                // A host this run killed is expected to end badly, so its exit status is not held
                // against it.
                if (!host.killed
                    && (host.process->exitStatus() != QProcess::NormalExit || host.process->exitCode() != 0))
                    Fail(QStringLiteral("host %1 ended with exit code %2 (%3); see host-%1.log in %4")
                             .arg(i)
                             .arg(host.process->exitCode())
                             .arg(host.process->exitStatus() == QProcess::NormalExit ? "exited" : "crashed")
                             .arg(m_work));
            } else {
                running = true;
            }
        }
        if (!running)
            return false;
        if (total > 0 && !m_failed
            && !MidRunFaults(static_cast<double>(acknowledged) / static_cast<double>(total)))
            return true; // the hosts go on; the run has failed already

        // A sender lives for a few milliseconds unless the server stalls it, so the killer
        // waits for one to appear and strikes at a random moment of its life.
        if (m_options.senderKills && clock.elapsed() >= nextSenderKill) {
            // victimPid holds the chosen sender between ticks, and 0 means that none is chosen.
            // The sender is picked in one tick and struck up to 40 ms later, in whichever tick
            // first reaches victimAt.
            if (victimPid == 0) {
                const std::vector<qint64> senders = SenderProcesses();
                if (!senders.empty()) {
                    victimPid = senders[std::uniform_int_distribution<std::size_t>(0, senders.size() - 1)(m_random)];
                    victimAt = clock.elapsed() + std::uniform_int_distribution<int>(0, 40)(m_random);
                }
            }
            if (victimPid != 0 && clock.elapsed() >= victimAt) {
                // The process is checked again right before the kill: in the time since it was
                // picked it may have ended and its number gone to another program. The pause to
                // the next kill starts anew whether or not the victim was still there.
                if (IsSender(victimPid) && ::kill(static_cast<pid_t>(victimPid), SIGKILL) == 0)
                    ++m_figures.sendersKilled;
                victimPid = 0;
                nextSenderKill = clock.elapsed() + pause(m_random);
            }
        }

        // Second phase: a host dies mid-run, inside or between its TrackEvent calls.
        if (hostKillsDone < killAt.size() && total > 0 && acknowledged >= killAt[hostKillsDone] * total) {
            std::vector<std::size_t> candidates;
            for (std::size_t i = 0; i < m_hosts.size(); ++i) {
                // Hosts within a twentieth of their start or end are left out, so that the kill
                // lands in the middle of a host's work. For 250 events the twentieth is 12, and
                // the host must have acknowledged from 12 to 237. With no candidate the kill stays
                // due and is tried again on the next tick.
                const Host& host = m_hosts[i];
                if (!host.done && !host.killed && host.acknowledged >= m_options.events / 20
                    && host.acknowledged < m_options.events - m_options.events / 20)
                    candidates.push_back(i);
            }
            if (!candidates.empty()) {
                Host& victim = m_hosts[candidates[std::uniform_int_distribution<std::size_t>(
                    0, candidates.size() - 1)(m_random)]];
                victim.killed = true;
                victim.process->kill();
                ++m_figures.hostsKilled;
                ++hostKillsDone;
            }
        }

        if (clock.elapsed() > deadline) {
            Fail(QStringLiteral("hosts still running %1 s after their time; killed").arg((deadline / 1000)));
            for (Host& host : m_hosts) {
                if (!host.done)
                    host.process->kill();
            }
            return false;
        }
        return true;
    });

    // One more read after the processes have ended picks up the lines written since the last tick.
    for (Host& host : m_hosts) {
        host.process->waitForFinished(10000);
        ReadProgress(host);
    }
}

// Polls until no sender of this run is left. At the timeout it fails the run and kills the
// remaining ones, so that they cannot go on delivering or holding documents during the next phase,
// and returns false.
bool TortureRun::WaitForSenders(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    bool empty = false;
    Loop(100, [&]() -> bool {
        empty = SenderProcesses().empty();
        return !empty && clock.elapsed() < timeoutMs;
    });
    if (!empty) {
        Fail(QStringLiteral("sender programs still running %1 s after their server stopped").arg(timeoutMs / 1000));
        for (const qint64 pid : SenderProcesses())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    return empty;
}

// Looks at the cache folder itself and not below it, so documents moved to rejected/ no longer
// count as left. Lock files end in .lock and do not match. A folder that does not exist gives 0.
long long TortureRun::CountDocuments() const
{
    return QDir(m_cacheFolder).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
}

// How long to wait before the next drain run: a document whose lock is empty and young may
// belong to a process that is taking it right now, so the senders leave it alone until the
// lock is a minute old; a process killed in that instant leaves such a lock behind.
qint64 TortureRun::HeldBackMs()
{
    qint64 wait = 0;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& document : QDir(m_cacheFolder).entryInfoList({QStringLiteral("*.xml")}, QDir::Files)) {
        const QFileInfo lock(document.filePath() + QStringLiteral(".lock"));
        if (!lock.exists() || lock.size() > 0)
            continue;
        m_emptyLocks.insert(lock.fileName());
        // A lock 2000 ms old asks for another 5000 ms; one 9000 ms old gives -2000, which the
        // maximum with `wait` discards. The longest wait among the documents wins. The cap below
        // covers a lock dated in the future, whose negative age would push the wait past 7000 ms.
        wait = std::max(wait, EmptyLockWaitMs - lock.lastModified().toUTC().msecsTo(now));
    }
    wait = std::min<qint64>(wait, EmptyLockWaitMs);
    // A collector that could not store a package asks senders to try later; a drain run
    // started before then would end at once, as it should.
    const qint64 asked = Norvex::Tracking::RetryAfterMarker::RemainingMs(
        m_cacheFolder, QDateTime::currentMSecsSinceEpoch());
    return std::max(wait, asked);
}

// Runs a host in drain mode, one after the other, until the cache folder holds no documents or the
// attempts are used up. Waiting for the senders after each run keeps two rounds from overlapping
// and makes the next count meaningful. A folder that is still not empty gives false without a
// Fail(); Run() reports that after the figures.
bool TortureRun::Drain()
{
    for (int attempt = 1; attempt <= m_options.drainAttempts; ++attempt) {
        if (CountDocuments() == 0)
            return true;
        const qint64 wait = HeldBackMs();
        if (wait > 0) {
            QElapsedTimer clock;
            clock.start();
            Loop(200, [&] { return clock.elapsed() < wait; });
        }
        QProcess drain;
        drain.setProcessEnvironment(m_environment);
        drain.setStandardOutputFile(m_work + QStringLiteral("/drain-%1.out").arg(attempt));
        drain.setStandardErrorFile(m_work + QStringLiteral("/drain-%1.log").arg(attempt));
        // Ids from 1001 keep the drain runs apart from the hosts counted from 0. Their launches go
        // into *.launches files too, so these senders are part of the total.
        drain.start(m_bin + QStringLiteral("/norvex-torture-host"),
                    {QStringLiteral("--drain"), QStringLiteral("--id"), QString::number(1000 + attempt),
                     QStringLiteral("--server"), m_serverUrl, QStringLiteral("--launches"),
                     m_work + QStringLiteral("/drain-%1.launches").arg(attempt)});
        if (!drain.waitForFinished(600000)) {
            Fail(QStringLiteral("drain run %1 did not finish in 10 minutes").arg(attempt));
            drain.kill();
            drain.waitForFinished(5000);
            return false;
        }
        if (drain.exitStatus() != QProcess::NormalExit || drain.exitCode() != 0) {
            Fail(QStringLiteral("drain run %1 failed; see drain-%1.log in %2").arg(attempt).arg(m_work));
            return false;
        }
        // A waited-for sender that takes longer than the host waits goes on by itself.
        if (!WaitForSenders(120000))
            return false;
    }
    return CountDocuments() == 0;
}

long long TortureRun::CountLines(const QString& path, const QString& text) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    long long count = 0;
    const QByteArray wanted = text.toUtf8();
    while (!file.atEnd()) {
        if (file.readLine().trimmed() == wanted)
            ++count;
    }
    return count;
}

// Sets what the hosts saw acknowledged against what the store holds and fills in the lost,
// duplicated and delivered figures. Run() calls it once the last collector has stopped, so nothing
// is still being written. False means the store could not be read, not that events were lost.
bool TortureRun::Compare()
{
    std::vector<QString> ackPaths = m_extraAcks;
    for (const Host& host : m_hosts)
        ackPaths.push_back(host.ackPath);
    for (const QString& ackPath : ackPaths) {
        QFile file(ackPath);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            // A last line without its newline was cut off when a host was killed; its number may
            // be incomplete, so it is not taken as acknowledged.
            if (line.endsWith('\n'))
                m_acknowledged.insert(QString::fromUtf8(line.trimmed()));
        }
    }
    m_figures.acknowledged = static_cast<long long>(m_acknowledged.size());

    // Counted as the collector's own readers count, from the store itself.
    std::unique_ptr<Norvex::Collector::StatisticsStore> opened;
    bool open = false;
    if (m_options.clickhouse) {
        auto clickhouse = std::make_unique<Norvex::Collector::ClickHouseStore>();
        Norvex::Collector::ClickHouseAddress address;
        address.host = "127.0.0.1";
        address.port = m_clickhouse->GetPorts().http;
        address.database = QLatin1String(ClickHouseDatabase);
        // ExistingOnly is asked for so that this check reads what the collector left behind. The
        // address is ClickHouse's own port here, as the relay is not needed for reading.
        open = clickhouse->Open(address, Norvex::Collector::StatisticsStore::OpenMode::ExistingOnly);
        opened = std::move(clickhouse);
    } else {
        auto sqlite = std::make_unique<Norvex::Collector::EventStore>();
        open = sqlite->Open(m_db, Norvex::Collector::StatisticsStore::OpenMode::ExistingOnly);
        opened = std::move(sqlite);
    }
    Norvex::Collector::StatisticsStore& store = *opened;
    if (!open) {
        Fail(QStringLiteral("cannot read the collector's store: %1").arg(store.LastError()));
        return false;
    }
    if (m_options.clickhouse && !ReadClickHouseRows())
        return false;
    std::vector<Norvex::Collector::StoredEvent> events;
    if (!store.ReadEvents(0, events)) {
        Fail(QStringLiteral("cannot read the stored events: %1").arg(store.LastError()));
        return false;
    }
    // Counts the stored events by the value of their SEQ parameter. Events without one cannot be
    // matched to an acknowledgement; they are counted apart, so that they can be taken out of the
    // totals below.
    std::map<QString, long long> copies;
    long long withoutSeq = 0;
    for (const auto& event : events) {
        bool numbered = false;
        for (const auto& param : event.params) {
            if (param.name == QLatin1String("SEQ")) {
                ++copies[param.value];
                numbered = true;
                break;
            }
        }
        withoutSeq += numbered ? 0 : 1;
    }
    m_figures.delivered = static_cast<long long>(copies.size());
    for (const auto& [seq, count] : copies) {
        // A number stored three times adds 2. A delivered number that no ack file holds is counted
        // as unacknowledged, which does not fail the run.
        m_figures.duplicated += count - 1;
        if (!m_acknowledged.count(seq))
            ++m_figures.unacknowledgedDelivered;
    }
    // What the reports count: one per event, however often it was sent.
    Norvex::Collector::StoreTotals totals;
    if (!store.ReadTotals(totals)) {
        Fail(QStringLiteral("cannot read the stored totals: %1").arg(store.LastError()));
        return false;
    }
    // The second way of counting duplicates compares the totals of the reports with the distinct
    // events: 1003 in total, 1000 distinct and 1 without a number leave 2. The larger of the two
    // results is kept, so a duplicate seen by one way alone still fails the run.
    m_figures.duplicated = std::max(m_figures.duplicated, totals.events - m_figures.delivered - withoutSeq);
    for (const QString& seq : m_acknowledged) {
        if (!copies.count(seq)) {
            // The first ten lost events are named, the others are only counted.
            if (m_figures.lost < 10)
                std::cerr << "norvex-torture: acknowledged event " << seq.toStdString() << " never arrived"
                          << std::endl;
            ++m_figures.lost;
        }
    }
    return true;
}

// Asks ClickHouse directly for the raw rows. Event rows whose package_id is not in the packages
// table are the trace of a batch cut off between its two inserts; Run() wants to see at least one
// as proof that a kill really hit that window.
bool TortureRun::ReadClickHouseRows()
{
    const QString events = QStringLiteral("%1.events").arg(QLatin1String(ClickHouseDatabase));
    const QString packages = QStringLiteral("%1.packages").arg(QLatin1String(ClickHouseDatabase));
    QByteArray stored;
    QByteArray orphans;
    if (!m_clickhouse->Query(QStringLiteral("SELECT count() FROM %1 FORMAT TSV").arg(events), stored)
        || !m_clickhouse->Query(QStringLiteral("SELECT count() FROM %1 WHERE package_id NOT IN (SELECT package_id FROM %2)"
                                               " FORMAT TSV")
                                    .arg(events, packages),
                                orphans)) {
        Fail(QStringLiteral("cannot count ClickHouse's rows: %1").arg(m_clickhouse->Error()));
        return false;
    }
    m_figures.storedRows = stored.trimmed().toLongLong();
    m_figures.orphanRows = orphans.trimmed().toLongLong();
    return true;
}

// The first line is printed for every run; the further ones appear when their part took place or
// their count is above 0. The closing flush pushes the text out before later phases write their
// own messages.
void TortureRun::PrintFigures() const
{
    const TortureFigures& f = m_figures;
    std::printf("torture: hosts %d, events acknowledged %lld, senders started %lld, senders killed %lld, "
                "hosts killed %lld, collector restarts %lld, faults injected %lld, events delivered %lld, lost %lld, "
                "duplicate events counted at the collector %lld, documents left %lld\n",
                f.hosts, f.acknowledged, f.sendersStarted, f.sendersKilled, f.hostsKilled, f.collectorRestarts,
                f.faultsInjected, f.delivered, f.lost, f.duplicated, f.left);
    if (!m_faultSummary.isEmpty())
        std::printf("  injected %s\n", qPrintable(m_faultSummary));
    if (m_options.clickhouse)
        std::printf("  ClickHouse: killed %lld times (%lld between a batch's event rows and its package rows, %lld "
                    "after it took the package rows and before its answer) and started again; %lld event rows stored for %lld events counted "
                    "(resent events are rows of their own), %lld of them without their package row, never counted\n",
                    f.clickhouseKills, f.windowKills, f.answerKills, f.storedRows, f.delivered, f.orphanRows);
    if (f.setAsideExpected > 0 || f.setAside > 0)
        std::printf("  poison phase: %lld documents set aside in rejected/ (%d above the read limit, %d refused "
                    "with 413), of %lld written; the host whose standard error nobody read ended %.1f s after "
                    "its last event\n",
                    f.setAside, m_options.poisonOversized, m_options.poisonRefused, f.setAsideExpected,
                    f.pipeHostMs / 1000.0);
    if (f.duplicated > 0)
        std::printf("  duplicated: %lld events counted more than once at the collector. Every event carries an id "
                    "that a resend repeats, and the collector stores each id once: a duplicate means that "
                    "failed.\n",
                    f.duplicated);
    if (f.unacknowledgedDelivered > 0)
        std::printf("  %lld delivered events were never acknowledged: a host was killed after storing the "
                    "document and before it could note that TrackEvent had returned.\n",
                    f.unacknowledgedDelivered);
    if (!m_emptyLocks.empty())
        std::printf("  %zu documents waited a few seconds behind an empty lock: a sender killed while it "
                    "took the lock, before it could write its owner into it; such a lock counts as stale "
                    "once it is five seconds old.\n",
                    m_emptyLocks.size());
    if (f.locksLeft > 0)
        std::printf("  %lld lock files without a document remain: a sender killed after deleting delivered "
                    "documents and before removing their locks, or a host killed between creating a lock and "
                    "its document, leaves one; nothing waits on it, and the next sender run removes it.\n",
                    f.locksLeft);
    std::fflush(stdout);
}

// A document that no server takes: one parameter of `bytes`, marked so it is never counted as
// an acknowledged event.
static QByteArray PoisonDocument(const QString& seq, qint64 bytes)
{
    const QByteArray head = "\n<event name=\"TorturePoison\">\n    <param name=\"SEQ\" type=\"text\" value=\""
        + seq.toUtf8() + "\"/>\n    <param name=\"BULK\" type=\"text\" value=\"";
    const QByteArray tail = "\"/>\n</event>";
    // The filler makes the document exactly `bytes` long, and writePoison relies on that when it
    // compares the number of bytes written. If head and tail took 120 bytes, a document of 2097152
    // would get 2097032 of filler. The maximum with 0 keeps a size below that of head and tail
    // from giving a negative length.
    return head + QByteArray(static_cast<int>(std::max<qint64>(0, bytes - head.size() - tail.size())), 'x') + tail;
}

// Checks that documents no server will take end up in rejected/ and do not block the cache folder.
// It expects an otherwise drained folder and no running collector, and leaves its own collector
// for Run() to stop. With all three counts at 0 it does nothing, and the expected and actual
// set-aside figures both stay 0.
bool TortureRun::PoisonPhase()
{
    // Packages above 1 MiB are refused; senders do not read documents above 16 MiB at all.
    constexpr qint64 BodyLimit = 1 << 20;
    // Twice the body limit, but far below the senders' read limit: such a document is read, sent
    // and refused. The next size is 17 MiB, one above the read limit, so it is set aside without
    // being sent.
    constexpr qint64 RefusedBytes = 2 << 20;
    constexpr qint64 OversizedBytes = (16 << 20) + (1 << 20);
    if (m_options.poisonOversized + m_options.poisonRefused + m_options.pipeHostEvents <= 0)
        return true;
    if (!StartCollector(false, BodyLimit))
        return false;
    QDir().mkpath(m_cacheFolder);
    int written = 0;
    const auto writePoison = [&](const QString& kind, int count, qint64 bytes) {
        for (int i = 0; i < count; ++i) {
            // Written aside and renamed in, as a host makes its documents whole before anyone sees them.
            const QString name = QStringLiteral("poison-%1-%2.xml").arg(kind).arg(i);
            QFile file(m_work + QLatin1Char('/') + name);
            if (!file.open(QIODevice::WriteOnly) || file.write(PoisonDocument(name, bytes)) != bytes)
                return false;
            file.close();
            // The cache folder lies below the work folder, so the rename can stay within one file
            // system and the document appears under its final name in one piece. QFile::rename
            // does not overwrite, so a name that is already there counts as an error.
            if (!QFile::rename(file.fileName(), m_cacheFolder + QLatin1Char('/') + name))
                return false;
            ++written;
        }
        return true;
    };
    if (!writePoison(QStringLiteral("oversized"), m_options.poisonOversized, OversizedBytes)
        || !writePoison(QStringLiteral("refused"), m_options.poisonRefused, RefusedBytes)) {
        Fail(QStringLiteral("cannot write the poison documents"));
        return false;
    }
    m_figures.setAsideExpected = written;

    // A host as a launcher leaves it: standard error a pipe nobody reads, verbose senders (were
    // they to write there, they would block on it), and a wait for the sender at exit.
    const QString ack = m_work + QStringLiteral("/pipe-host.ack");
    // Compare() reads this file together with those of the hosts, so a lost event of this host
    // fails the run as well.
    m_extraAcks.push_back(ack);
    QProcessEnvironment environment = m_environment;
    environment.insert(QStringLiteral("GLOG_minloglevel"), QStringLiteral("0"));
    environment.insert(QStringLiteral("GLOG_v"), QStringLiteral("1"));
    QProcess host;
    host.setProcessEnvironment(environment);
    host.setStandardOutputFile(m_work + QStringLiteral("/pipe-host.out"));
    host.setStandardErrorFile(m_work + QStringLiteral("/pipe-host.log"));
    const double seconds = 3;
    host.start(m_bin + QStringLiteral("/norvex-torture-host"),
               {QStringLiteral("--id"), QStringLiteral("500"), QStringLiteral("--events"),
                QString::number(std::max(0, m_options.pipeHostEvents)), QStringLiteral("--seconds"),
                QString::number(seconds), QStringLiteral("--server"), m_serverUrl, QStringLiteral("--ack"), ack,
                QStringLiteral("--launches"), m_work + QStringLiteral("/pipe-host.launches"),
                QStringLiteral("--unread-stderr"), QStringLiteral("--wait-on-exit")});
    QElapsedTimer clock;
    clock.start();
    // Its events take `seconds`; at exit it waits for its sender at most 5 s.
    if (!host.waitForFinished(60000)) {
        Fail(QStringLiteral("the host whose standard error nobody reads did not end within 60 s"));
        host.kill();
        host.waitForFinished(5000);
        return false;
    }
    // What remains after the 3 s of tracking is the time the host took to end: 5200 ms on the
    // clock give 2200 ms, printed as 2.2 s. The start of the program is included, and a faster end
    // is shown as 0.
    m_figures.pipeHostMs = std::max<qint64>(0, clock.elapsed() - static_cast<qint64>(seconds * 1000));
    if (host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0) {
        Fail(QStringLiteral("the host whose standard error nobody reads failed; see pipe-host.log in %1").arg(m_work));
        return false;
    }
    if (!WaitForSenders(120000))
        return false;
    // The result is kept until the rejected documents are counted, so the figure is also right
    // when the folder did not empty.
    const bool drained = Drain();
    m_figures.setAside = QDir(m_cacheFolder + QStringLiteral("/rejected"))
                             .entryList({QStringLiteral("*.xml")}, QDir::Files)
                             .size();
    return drained;
}

// Returns 0 for a pass, 1 for a failed check, 2 when a phase could not be carried out, and
// SkippedCode without an executable clickhouse-server. The skip is decided before Prepare(), so it
// leaves no work folder behind.
int TortureRun::Run()
{
    if (m_options.clickhouse && !QFileInfo(m_options.clickhouseServer).isExecutable()) {
        std::printf("torture: the ClickHouse run is skipped: %s (scripts/setup --clickhouse installs it)\n",
                    m_options.clickhouseServer.isEmpty()
                        ? "no clickhouse-server was found when this build was configured"
                        : qPrintable(m_options.clickhouseServer + QStringLiteral(" is not an executable program")));
        std::fflush(stdout);
        return SkippedCode;
    }
    // The order of this chain matters, and the first failure ends it: the collector needs the
    // relay's port in its arguments, and the hosts need the URL that StartCollector() sets.
    if (!Prepare() || (m_options.clickhouse && !StartClickHouse()) || !StartCollector(true) || !StartHosts())
        return 2;
    WatchHosts();
    if (m_options.clickhouse) {
        // A package insert held as the hosts ended is the window all the same.
        bool passedOn = false;
        if (m_relay.Holding(&passedOn))
            KillClickHouse(passedOn ? Moment::BeforeAnswer : Moment::BeforePackageRows);
        m_relay.EndHold();
    }

    // Faults off: the faulty server goes away, the senders still talking to it give up, and a
    // clean server on the same database takes what is left.
    StopCollector();
    // This has to come between the stop and the next start: the summary is written as the
    // collector stops, and StartCollector() turns m_collectorLog to a new file.
    TallyFaults();
    WaitForSenders(90000);
    if (!StartCollector(false))
        return 2;
    bool drained = Drain();
    StopCollector();
    // The poison phase is left out if documents remain, since its drain and its count of rejected
    // documents would be mixed up with them.
    if (drained && !PoisonPhase())
        drained = false;
    StopCollector();

    m_figures.left = CountDocuments();
    for (const QFileInfo& lock : QDir(m_cacheFolder).entryInfoList({QStringLiteral("*.lock")}, QDir::Files)) {
        // Dropping the five characters of ".lock" gives the document's path: "a.xml.lock" belongs
        // to "a.xml". Locks left without a document are reported but do not fail the run.
        if (!QFileInfo::exists(lock.filePath().chopped(5)))
            ++m_figures.locksLeft;
    }
    for (const QFileInfo& launches : QDir(m_work).entryInfoList({QStringLiteral("*.launches")}, QDir::Files))
        m_figures.sendersStarted += CountLines(launches.filePath(), QLatin1String(LaunchLine));

    // The hosts must have written where this run expects the documents.
    for (std::size_t i = 0; i < m_hosts.size(); ++i) {
        // The first line of a host's output must be "cache " and the folder this run watches.
        // Otherwise the document count would be 0 for the wrong reason and the run could pass
        // without having tested anything.
        QFile out(m_work + QStringLiteral("/host-%1.out").arg(i));
        if (out.open(QIODevice::ReadOnly)) {
            const QString first = QString::fromUtf8(out.readLine()).trimmed();
            if (!first.isEmpty() && first != QStringLiteral("cache ") + m_cacheFolder)
                Fail(QStringLiteral("host %1 wrote to another cache folder: %2").arg(i).arg(first));
        }
    }

    if (!Compare())
        return 2;
    PrintFigures();
    if (!drained)
        Fail(QStringLiteral("the cache folder did not empty in %1 drain runs").arg(m_options.drainAttempts));
    // With nothing acknowledged nothing can be lost either, so the comparison alone would pass an
    // empty run.
    if (m_figures.acknowledged == 0)
        Fail(QStringLiteral("no event was acknowledged"));
    // Last, on a home of its own: a full disk must cost only events that were refused.
    const int diskFull = m_options.diskFull ? DiskFullPhase(m_bin, m_work, m_environment).Run() : 0;
    if (diskFull == 2)
        return 2;
    if (diskFull != 0)
        m_failed = true;
    if (m_options.clickhouse && (m_figures.windowKills == 0 || m_figures.orphanRows == 0))
        Fail(QStringLiteral("ClickHouse was never killed between a batch's event rows and its package rows "
                            "(%1 kills there, %2 event rows without a package row)")
                 .arg(m_figures.windowKills)
                 .arg(m_figures.orphanRows));
    if (m_options.clickhouse && m_figures.answerKills == 0)
        Fail(QStringLiteral("ClickHouse was never killed after it took a batch's package rows and before its answer"));
    if (m_figures.setAside != m_figures.setAsideExpected)
        Fail(QStringLiteral("%1 documents were set aside, %2 expected").arg(m_figures.setAside).arg(m_figures.setAsideExpected));
    const bool passed = !m_failed && m_figures.lost == 0 && m_figures.left == 0 && m_figures.duplicated == 0;
    // A run can fail by its figures alone, without a call to Fail(). Setting m_failed here makes
    // the destructor keep the files in that case too.
    m_failed = !passed;
    if (passed && m_options.keep)
        std::printf("  work folder: %s\n", qPrintable(m_work));
    if (passed)
        std::printf("torture: passed (0 lost, 0 left, 0 duplicate events counted at the collector, %lld set aside)\n",
                    m_figures.setAside);
    else
        std::printf("torture: FAILED\n");
    std::fflush(stdout);
    return passed ? 0 : 1;
}

} // namespace NorvexTorture
