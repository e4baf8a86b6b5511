/*
 * Run mounts a small tmpfs as the cache folder, lets a host track into it with no server to reach,
 * then starts a collector and has further hosts empty the folder into it. The host's two files of
 * SEQs, accepted and refused, become sets that Compare checks against the SEQs in the collector's
 * database. The counts gather in m_figures, which Print shows and Run judges. The order matters:
 * tracking must end before a collector exists, and the collector is stopped before its database is
 * read.
 */
#include "DiskFullPhase.h"

#include "collector/EventStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NorvexTorture {

namespace {

// The hosts' cache folder below a home: organisation, program, product key and version.
const char CacheSubfolder[] = "/.cache/NorvexTorture/torture-host/norvex-torture/3.1.4.1";
constexpr int DiskKiB = 384;       // some ninety documents: each takes a page of its own
// Over three times the 96 pages of 4 KiB that 384 KiB holds; Run counts on some of these events
// being refused.
constexpr int Events = 300;
constexpr int DrainAttempts = 4;

// A missing file gives an empty set, and repeated lines count once.
std::set<QString> ReadLines(const QString& path)
{
    std::set<QString> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A last line without its line break was cut short while being written, so it is left out.
        if (line.endsWith('\n'))
            lines.insert(QString::fromUtf8(line.trimmed()));
    }
    return lines;
}

long long CountLinesStartingWith(const QString& path, const QByteArray& prefix)
{
    QFile file(path);
    long long count = 0;
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    while (!file.atEnd())
        count += file.readLine().startsWith(prefix) ? 1 : 0;
    return count;
}

// An address where nobody listens: a port the system just handed out and took back.
QString UnreachableUrl()
{
    int port = 9; // discard: nothing listens there on a test machine
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace

DiskFullPhase::DiskFullPhase(const QString& bin, const QString& work, const QProcessEnvironment& environment)
    : m_bin(bin)
    , m_work(work + QStringLiteral("/disk-full"))
    , m_environment(environment)
{
    const QString home = m_work + QStringLiteral("/home");
    // HOME and XDG_CACHE_HOME both point below the work folder, because the cache location follows
    // XDG_CACHE_HOME when it is set and HOME otherwise.
    m_environment.insert(QStringLiteral("HOME"), home);
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    // This must be the very folder the host works out from its organisation, application, key and
    // version. If either side changes alone, the tmpfs is mounted in one place and the documents
    // go to another.
    m_cacheFolder = home + QLatin1String(CacheSubfolder);
    m_db = m_work + QStringLiteral("/collector.sqlite");
}

DiskFullPhase::~DiskFullPhase()
{
    StopCollector();
    // MNT_DETACH takes the mount out of the tree at once, even if a process still has something
    // open in it.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_cacheFolder).constData(), MNT_DETACH);
}

// Returns 1, the result for a failed check. Run adds 1 where a step could not be carried out,
// which gives 2.
int DiskFullPhase::Fail(const QString& message)
{
    std::cerr << "norvex-torture: disk-full phase: " << message.toStdString() << std::endl;
    return 1;
}

bool DiskFullPhase::Mount()
{
    if (!QDir().mkpath(m_cacheFolder))
        return false;
    // Gives "size=384k,mode=0700"; the size is the limit that makes writes to the folder fail.
    const std::string options = "size=" + std::to_string(DiskKiB) + "k,mode=0700";
    m_mounted = ::mount("tmpfs", QFile::encodeName(m_cacheFolder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                        options.c_str())
        == 0;
    if (!m_mounted)
        std::printf("torture: disk-full phase skipped: cannot mount a %d KiB tmpfs for the cache folder (%s); "
                    "it needs root\n",
                    DiskKiB, std::strerror(errno));
    return m_mounted;
}

// The server is unreachable, so nothing leaves the folder and it fills up.
bool DiskFullPhase::TrackUntilFull()
{
    // With id 900 the host names its events 900-0 to 900-299, and spreads them over 3 seconds,
    // about 100 a second. It gets two minutes to finish before it is killed.
    QProcess host;
    host.setProcessEnvironment(m_environment);
    host.setStandardOutputFile(m_work + QStringLiteral("/host.out"));
    host.setStandardErrorFile(m_work + QStringLiteral("/host.log"));
    host.start(m_bin + QStringLiteral("/norvex-torture-host"),
               {QStringLiteral("--id"), QStringLiteral("900"), QStringLiteral("--events"), QString::number(Events),
                QStringLiteral("--seconds"), QStringLiteral("3"), QStringLiteral("--server"), UnreachableUrl(),
                QStringLiteral("--ack"), m_work + QStringLiteral("/host.ack"), QStringLiteral("--refused"),
                m_work + QStringLiteral("/host.refused"), QStringLiteral("--launches"),
                m_work + QStringLiteral("/host.launches")});
    if (!host.waitForFinished(120000) || host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0) {
        host.kill();
        host.waitForFinished(5000);
        return false;
    }
    // Read only after the host has exited, when both files have all their lines.
    m_acknowledged = ReadLines(m_work + QStringLiteral("/host.ack"));
    m_refused = ReadLines(m_work + QStringLiteral("/host.refused"));
    m_figures.acknowledged = static_cast<long long>(m_acknowledged.size());
    m_figures.refused = static_cast<long long>(m_refused.size());
    // A sum of what was answered, not a count of attempts: an event in neither file leaves it
    // below 300, which Run reports.
    m_figures.tracked = m_figures.acknowledged + m_figures.refused;
    // The host's logger appends the library's messages to the launches file, so the error lines
    // for refused events are looked for there.
    m_figures.refusalsLogged = CountLinesStartingWith(m_work + QStringLiteral("/host.launches"), "Cannot store event ");
    return true;
}

bool DiskFullPhase::StartCollector()
{
    m_collector = std::make_unique<CollectorProcess>(m_bin + QStringLiteral("/norvex-collector"));
    m_collector->SetEnvironment(m_environment);
    m_collector->SetErrorFile(m_work + QStringLiteral("/collector.log"));
    if (!m_collector->Start({QStringLiteral("--db"), m_db}, 30000))
        return false;
    // Drain hands this address to its hosts, so the collector has to be started before it.
    m_serverUrl = m_collector->Url();
    return true;
}

void DiskFullPhase::StopCollector()
{
    // Run stops the collector and the destructor tries again; the pointer reset by the first call
    // makes the second do nothing.
    if (!m_collector)
        return;
    m_collector->Stop(60000);
    m_collector.reset();
}

long long DiskFullPhase::CountDocuments() const
{
    // Lists the folder afresh on each call and counts only the XML files directly in it, not those
    // in subfolders.
    return QDir(m_cacheFolder).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
}

bool DiskFullPhase::Drain()
{
    // Stops as soon as the folder is empty, after at most four hosts. They take the ids 951 to
    // 954, and each attempt number also names its own output and log files, so no run overwrites
    // another's.
    for (int attempt = 1; attempt <= DrainAttempts && CountDocuments() > 0; ++attempt) {
        QProcess drain;
        drain.setProcessEnvironment(m_environment);
        drain.setStandardOutputFile(m_work + QStringLiteral("/drain-%1.out").arg(attempt));
        drain.setStandardErrorFile(m_work + QStringLiteral("/drain-%1.log").arg(attempt));
        drain.start(m_bin + QStringLiteral("/norvex-torture-host"),
                    {QStringLiteral("--drain"), QStringLiteral("--id"), QString::number(950 + attempt),
                     QStringLiteral("--server"), m_serverUrl, QStringLiteral("--launches"),
                     m_work + QStringLiteral("/drain-%1.launches").arg(attempt)});
        if (!drain.waitForFinished(300000) || drain.exitStatus() != QProcess::NormalExit || drain.exitCode() != 0) {
            drain.kill();
            drain.waitForFinished(5000);
            return false;
        }
    }
    // Documents that outlast every attempt do not make Drain fail; they are counted here and Run
    // turns them into a failed result.
    m_figures.left = CountDocuments();
    return true;
}

bool DiskFullPhase::Compare()
{
    Norvex::Collector::EventStore store;
    if (!store.Open(m_db, Norvex::Collector::EventStore::OpenMode::ExistingOnly))
        return false;
    std::vector<Norvex::Collector::StoredEvent> events;
    if (!store.ReadEvents(0, events))
        return false;
    // A set, so an event that was stored twice counts once and cannot hide a lost one in the
    // totals.
    std::set<QString> delivered;
    for (const auto& event : events) {
        for (const auto& param : event.params) {
            if (param.name == QLatin1String("SEQ"))
                delivered.insert(param.value);
        }
    }
    m_figures.delivered = static_cast<long long>(delivered.size());
    for (const QString& seq : m_acknowledged) {
        if (!delivered.count(seq)) {
            // Names the first ten lost events only, while the count below covers them all.
            if (m_figures.lost < 10)
                std::cerr << "norvex-torture: disk-full phase: acknowledged event " << seq.toStdString()
                          << " never arrived" << std::endl;
            ++m_figures.lost;
        }
    }
    // The host was told these events were not stored, so any found in the database contradicts
    // what TrackEvent returned.
    for (const QString& seq : m_refused)
        m_figures.refusedDelivered += delivered.count(seq) ? 1 : 0;
    return true;
}

void DiskFullPhase::Print() const
{
    const DiskFullFigures& f = m_figures;
    std::printf("torture disk-full: %d KiB cache file system, server unreachable while tracking; events tracked "
                "%lld, acknowledged %lld, refused %lld (TrackEvent returned false; %lld error lines logged), "
                "delivered %lld, lost %lld, refused but delivered %lld, documents left %lld\n",
                DiskKiB, f.tracked, f.acknowledged, f.refused, f.refusalsLogged, f.delivered, f.lost,
                f.refusedDelivered, f.left);
    std::fflush(stdout);
}

int DiskFullPhase::Run()
{
    if (!QDir().mkpath(m_work))
        return Fail(QStringLiteral("cannot create %1").arg(m_work)) + 1;
    // No mount means the phase is skipped, which counts as 0 so that a run without root can still
    // pass.
    if (!Mount())
        return 0;
    if (!TrackUntilFull())
        return Fail(QStringLiteral("the host failed; see host.log in %1").arg(m_work)) + 1;
    if (!StartCollector())
        return Fail(QStringLiteral("the collector did not start; see collector.log in %1").arg(m_work)) + 1;
    // The result is kept until the collector has stopped, so it is shut down whether or not
    // draining worked, and Compare reads the database with no collector of this phase running.
    const bool drained = Drain();
    StopCollector();
    if (!drained)
        return Fail(QStringLiteral("a drain run failed; see drain-*.log in %1").arg(m_work)) + 1;
    if (!Compare())
        return Fail(QStringLiteral("cannot read the collector database %1").arg(m_db)) + 1;
    Print();

    // From here the phase has been carried out. The checks do not return early, so each one that
    // fails prints its own message and the result stays 1.
    int result = 0;
    if (m_figures.tracked != Events)
        result = Fail(QStringLiteral("%1 events tracked, %2 answered").arg(Events).arg(m_figures.tracked));
    if (m_figures.refused == 0)
        result = Fail(QStringLiteral("the file system never filled up, so nothing was tested"));
    // One logged line is enough to pass: with 200 refusals, a count of 1 is accepted and 0 is not.
    if (m_figures.refused > 0 && m_figures.refusalsLogged == 0)
        result = Fail(QStringLiteral("events were refused without an error line"));
    if (m_figures.lost > 0 || m_figures.refusedDelivered > 0 || m_figures.left > 0)
        result = Fail(QStringLiteral("acknowledged events were lost, refused ones delivered, or documents left"));
    std::printf("%s\n", result == 0 ? "torture disk-full: passed" : "torture disk-full: FAILED");
    std::fflush(stdout);
    return result;
}

} // namespace NorvexTorture
