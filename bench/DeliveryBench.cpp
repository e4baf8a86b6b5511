// Delivery throughput: the NorvexStatistics program emptying a cache folder of 20,000 and of
// 100,000 typical documents into norvex-collector on loopback, next to the floor: the same
// packages (bodies and ids) posted one after another by a minimal keep-alive client; and next
// to that floor doing the folder's own calls for each document as well (FolderFloor), one
// after another and overlapped. Also the sender's peak resident memory, and the per-event
// track cost in folders that a delivery just emptied.
// With --tls-dir (a folder holding ca.pem, server.pem and server.key for 127.0.0.1) also the
// sender over https against the collector serving TLS, next to the same sender over http and
// to a minimal TLS floor client, and the sender over https through an HTTP proxy (a CONNECT
// tunnel) next to the same sender without it.
// Each delivery case, the floor's and the sender's alike, gets a fresh ext4 file system of its
// own (a loop-mounted image) when the bench runs as root, and its collector another for its
// database; otherwise the log says why not and all cases share the work folder's file system.
//
//   bench_delivery --work DIR [--rounds N] [--tls-dir DIR] [benchmark flags]
// --benchmark_filter='^(floor|folder-floor|overlapped-folder-floor|sender)-delivery/20000/'
// runs the 20,000-document deliveries alone.

#include "bench/BenchFolder.h"
#include "bench/ChildProcess.h"
#include "bench/FigureReport.h"
#include "bench/FloorClient.h"
#include "bench/FolderFloor.h"
#include "bench/ProxyThread.h"
#include "bench/RecordingReporter.h"
#include "bench/TlsFloorClient.h"
#include "bench/ScratchFileSystem.h"
#include "bench/TrackCase.h"
#include "bench/TypicalEvent.h"
#include "tests/support/CollectorProcess.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/EventIdentity_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl_p.h"
#include "foundation/AppLocations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace Norvex::Bench;
using namespace Norvex::Tracking;

namespace {

constexpr int SmallDelivery = 20000;
constexpr int LargeDelivery = 100000;
constexpr int SteadyIterations = 4000;

using Clock = std::chrono::steady_clock;

struct Setup
{
    QString work;
    std::string senderProgram;
    std::string collectorProgram;
    int collectors = 0;
    QString tlsDir; // empty: no https cases
    bool scratch = true; // a fresh file system per delivery case, while that works
    std::string noScratch; // why not
    // Kept mounted to the end: the steady-state cases reuse the emptied folders.
    std::vector<std::unique_ptr<ScratchFileSystem>> mounted;
};

Setup& Current()
{
    static Setup setup;
    return setup;
}

// A file system made for one case and mounted at `name` below the work folder, so neither the
// floor nor the sender meets what earlier cases (or other programs) left on the disk; the work
// folder where that cannot be done, said once.
QString FreshFileSystem(const std::string& name, int sizeMiB, long inodes)
{
    Setup& setup = Current();
    if (setup.scratch) {
        auto made = ScratchFileSystem::Make(setup.work + QStringLiteral("/fs-") + QString::fromStdString(name),
                                            sizeMiB, inodes, setup.noScratch);
        if (made) {
            setup.mounted.push_back(std::move(made));
            std::cerr << name << ": on a fresh ext4 file system at "
                      << setup.mounted.back()->Path().toStdString() << std::endl;
            return setup.mounted.back()->Path();
        }
        setup.scratch = false;
        std::cerr << "delivery cases share the work folder's file system: " << setup.noScratch << std::endl;
    }
    return setup.work;
}

// Where one delivery case keeps its documents: room for them, a block each.
QString CaseRoot(const std::string& name, int documents)
{
    return FreshFileSystem(name, 256 + documents / 64, 4096 + 2L * documents);
}

// Where the case's collector keeps its database and log: a file system apart from the
// documents', as the server's disk is apart from the user's. Sharing one, the collector's
// commits would carry the sender's folder changes in their journal, a cost no real delivery has.
QString ServerRoot(const std::string& name, int documents)
{
    return FreshFileSystem(name + "-server", 256 + documents / 64, 4096);
}

// A collector of its own for each delivery, with an empty database in `root`: the server's work
// per package grows with what it holds, and each delivery is to meet the same server.
bool StartCollector(CollectorProcess& collector, const QString& root, bool https = false)
{
    const QString name = QStringLiteral("/collector-%1").arg(++Current().collectors);
    const std::string database = (root + name + QStringLiteral(".sqlite")).toStdString();
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((database + suffix).c_str());
    collector.SetErrorFile(Current().work + name + QStringLiteral(".log"));
    QStringList arguments{QStringLiteral("--db"), QString::fromStdString(database)};
    if (https)
        arguments << QStringLiteral("--tls-cert") << Current().tlsDir + QStringLiteral("/server.pem")
                  << QStringLiteral("--tls-key") << Current().tlsDir + QStringLiteral("/server.key");
    return collector.Start(arguments);
}

QString CaBundle()
{
    return Current().tlsDir + QStringLiteral("/ca.pem");
}

std::string DeliveryKey(int documents, int round)
{
    return "delivery-" + std::to_string(documents) + '-' + std::to_string(round);
}

QString DeliveryFolder(int documents, int round)
{
    return BenchFolder::CacheFolder(QString::fromStdString(DeliveryKey(documents, round)),
                                    QLatin1String(TypicalEvent::ProductVersion));
}

// A package as the sender posts it: its body, and the ids it names its events and itself by.
struct FloorPackage
{
    QByteArray body;
    std::string headers; // "X-Norvex-Package-Id: ...\r\nX-Norvex-Event-Ids: ...\r\n"
};

// The ids headers of a package of the events `first` to `first + count` of the floor's folder.
std::string IdHeaders(const EventIdentity& identity, const QString& document, int first, int count)
{
    QByteArrayList ids;
    for (int i = first; i < first + count; ++i)
        ids << identity.EventId(QStringLiteral("%1.xml").arg(i), document);
    return std::string(HttpPackageClient::PackageIdHeader) + ": " + EventIdentity::PackageId(ids).toStdString()
        + "\r\n" + HttpPackageClient::EventIdsHeader + ": " + ids.join(',').toStdString() + "\r\n";
}

// The packages a sender makes of `documents` typical documents: each package below the size
// limit, filled in order, with ids that differ for every event.
std::vector<FloorPackage> FloorPackages(int documents, const std::string& key)
{
    const QString document = QString::fromUtf8(TypicalEvent::Document(0));
    const int documentBytes = document.toUtf8().size();
    const EventIdentity identity(QStringLiteral("floor/%1/%2").arg(QString::fromStdString(key),
                                                                   QLatin1String(TypicalEvent::ProductVersion)));
    std::vector<FloorPackage> packages;
    QString events;
    int bytes = 0;
    int first = 0;
    const auto close = [&](int end) {
        packages.push_back({NetworkManager::PackageBody(events), IdHeaders(identity, document, first, end - first)});
        events.clear();
        bytes = 0;
        first = end;
    };
    for (int i = 0; i < documents; ++i) {
        if (!events.isEmpty() && bytes + documentBytes >= StatisticsManagerImpl::PackageLimit)
            close(i);
        events += document;
        bytes += documentBytes;
    }
    if (!events.isEmpty())
        close(documents);
    return packages;
}

std::string FloorTarget(const std::string& key)
{
    return "/index.php?key=" + key + "&version=" + TypicalEvent::ProductVersion + "&tracker="
        + TrackerVersionString().toStdString()
        + "&cur_time_local=" + QDateTime::currentDateTime().toString(Qt::ISODate).toStdString();
}

// The floor: the sender's packages, ids and all, posted one after another by `Client`.
template <typename Client, typename... ClientArguments>
void PostBodies(benchmark::State& state, const std::string& name, int documents, int round, bool https,
                const ClientArguments&... arguments)
{
    const QString root = ServerRoot(name + '-' + std::to_string(documents) + '-' + std::to_string(round), documents);
    const std::string key = "floor-" + std::to_string(documents);
    const std::vector<FloorPackage> packages = FloorPackages(documents, key);
    const std::string target = FloorTarget(key);
    CollectorProcess collector(QString::fromStdString(Current().collectorProgram));
    if (!StartCollector(collector, root, https)) {
        state.SkipWithError("norvex-collector did not start");
        return;
    }
    ::sync(); // nothing written earlier is flushed while this is timed
    for (auto _ : state) {
        Client client("127.0.0.1", collector.Port(), arguments...);
        const Clock::time_point start = Clock::now();
        for (const FloorPackage& package : packages) {
            if (!client.Post(target, package.body, package.headers)) {
                state.SkipWithError("the floor client could not post a package");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["events_per_s"] = documents / seconds;
        state.counters["packages"] = static_cast<double>(packages.size());
        state.counters["connections"] = client.Connections();
    }
}

// The floor with the folder's protocol: the same packages, each made of documents taken from a
// cache folder as the sender takes them (lock, owner text, read) and removed with their locks
// once delivered (FolderFloor); nothing is parsed. One after another on the posting thread, or
// `overlapped` as the sender overlaps them: the next packages taken on a thread of their own
// while one is posted, the delivered ones removed on a third.
void FolderFloorDelivery(benchmark::State& state, int documents, int round, bool overlapped)
{
    const std::string key = std::string(overlapped ? "overlapped-" : "") + "folder-floor-" + std::to_string(documents);
    const std::string caseName = key + '-' + std::to_string(round);
    const QString root = CaseRoot(caseName, documents);
    const QString folder = root + QStringLiteral("/cache");
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    if (TypicalEvent::Prefill(folder, documents).size() != documents) {
        state.SkipWithError("the folder could not be filled");
        return;
    }
    const std::vector<FloorPackage> packages = FloorPackages(documents, key);
    const std::string target = FloorTarget(key);
    CollectorProcess collector(QString::fromStdString(Current().collectorProgram));
    if (!StartCollector(collector, ServerRoot(caseName, documents))) {
        state.SkipWithError("norvex-collector did not start");
        return;
    }
    ::sync();
    for (auto _ : state) {
        FloorClient client("127.0.0.1", collector.Port());
        FolderFloor floor(folder);
        size_t posted = 0;
        // The ids of the packages made beforehand: the folder holds typical documents, so its
        // packages are those.
        const auto post = [&](const FolderFloor::Package& package) {
            const std::string& headers = packages.at(std::min(posted++, packages.size() - 1)).headers;
            return client.Post(target, NetworkManager::PackageBody(QString::fromUtf8(package.Events())), headers);
        };
        bool failed = false;
        const Clock::time_point start = Clock::now();
        if (!floor.List()) {
            failed = true;
        } else if (!overlapped) {
            FolderFloor::Package package;
            while (!failed && floor.Take(StatisticsManagerImpl::PackageLimit, package))
                failed = !post(package) || !package.Remove();
        } else {
            std::mutex mutex;
            std::condition_variable changed;
            std::deque<FolderFloor::Package> taken;
            std::deque<FolderFloor::Package> delivered;
            bool takingEnded = false;
            bool postingEnded = false;
            std::thread taker([&] {
                for (;;) {
                    FolderFloor::Package package;
                    const bool more = floor.Take(StatisticsManagerImpl::PackageLimit, package);
                    std::unique_lock<std::mutex> hold(mutex);
                    changed.wait(hold, [&] { return taken.size() < 2 || postingEnded; });
                    if (!more || postingEnded) {
                        takingEnded = true;
                        changed.notify_all();
                        return;
                    }
                    taken.push_back(std::move(package));
                    changed.notify_all();
                }
            });
            std::thread remover([&] {
                std::unique_lock<std::mutex> hold(mutex);
                for (;;) {
                    changed.wait(hold, [&] { return !delivered.empty() || postingEnded; });
                    if (delivered.empty())
                        return;
                    FolderFloor::Package package = std::move(delivered.front());
                    delivered.pop_front();
                    changed.notify_all();
                    hold.unlock();
                    const bool removed = package.Remove();
                    hold.lock();
                    failed = failed || !removed;
                }
            });
            std::unique_lock<std::mutex> hold(mutex);
            for (;;) {
                changed.wait(hold, [&] { return !taken.empty() || takingEnded; });
                if (taken.empty())
                    break;
                FolderFloor::Package package = std::move(taken.front());
                taken.pop_front();
                changed.notify_all();
                hold.unlock();
                const bool ok = post(package);
                hold.lock();
                if (!ok) {
                    failed = true;
                    break;
                }
                changed.wait(hold, [&] { return delivered.size() < 3; });
                delivered.push_back(std::move(package));
                changed.notify_all();
            }
            postingEnded = true;
            changed.notify_all();
            hold.unlock();
            taker.join();
            remover.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (failed) {
            state.SkipWithError("the folder floor could not post a package or remove its documents");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["events_per_s"] = documents / seconds;
        state.counters["packages"] = static_cast<double>(posted);
        if (BenchFolder::CountEntries(folder) != 0)
            state.SkipWithError("the folder floor left documents behind");
    }
}

void FloorDelivery(benchmark::State& state, int documents, int round)
{
    PostBodies<FloorClient>(state, "floor", documents, round, false);
}

// The connection with its handshake is made inside the timed part, as the sender's is.
void TlsFloorDelivery(benchmark::State& state, int documents, int round)
{
    PostBodies<TlsFloorClient>(state, "tls-floor", documents, round, true, CaBundle().toStdString());
}

void SenderDelivery(benchmark::State& state, int documents, int round, bool https = false, bool viaProxy = false)
{
    const std::string road = std::string(https ? "https-" : "") + (viaProxy ? "proxy-" : "");
    const std::string key = road + DeliveryKey(documents, round);
    const std::string caseName = road + "sender-" + std::to_string(documents) + '-' + std::to_string(round);
    const QString root = CaseRoot(caseName, documents);
    // The product's cache folder lies in the case's file system, where the tracker of the
    // steady-state cases finds it again.
    const QString cacheFolder =
        BenchFolder::CacheFolder(QString::fromStdString(key), QLatin1String(TypicalEvent::ProductVersion));
    const QString product = QFileInfo(cacheFolder).absolutePath();
    QDir(product).removeRecursively();
    QFile::remove(product);
    QDir().mkpath(QFileInfo(product).absolutePath());
    if (root != Current().work && !QFile::link(root + QLatin1Char('/') + QString::fromStdString(key), product)) {
        state.SkipWithError("the cache folder could not be placed in the case's file system");
        return;
    }
    QDir().mkpath(root + QLatin1Char('/') + QString::fromStdString(key));
    const QString folder = BenchFolder::Fresh(cacheFolder);
    if (TypicalEvent::Prefill(folder, documents).size() != documents) {
        state.SkipWithError("the folder could not be filled");
        return;
    }
    // The backlog is on disk, as a real one is, and no write-back of it runs into the timing.
    ::sync();

    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QString::fromStdString(key);
    params.productName = QLatin1String(TypicalEvent::ProductName);
    params.productVendor = QStringLiteral("Norvex");
    params.productVersion = QLatin1String(TypicalEvent::ProductVersion);
    params.productPackage = QStringLiteral("studio-pro");
    params.userIdMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    params.userIdSha1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    // The whole backlog is delivered, as the floor posts it: with the default limit the sender
    // would delete all above it at the start and post only the rest.
    params.cacheLimit = std::max(params.cacheLimit, documents);
    CollectorProcess collector(QString::fromStdString(Current().collectorProgram));
    if (!StartCollector(collector, ServerRoot(caseName, documents), https)) {
        state.SkipWithError("norvex-collector did not start");
        return;
    }
    NorvexProxySettings proxy;
    proxy.scheme = https ? QStringLiteral("https") : QStringLiteral("http");
    if (https)
        proxy.caBundle = CaBundle();
    proxy.host = QStringLiteral("127.0.0.1:%1").arg(collector.Port());
    proxy.reservedFlag = false;
    proxy.port = collector.Port();
    QStringList arguments;
    arguments << params << proxy << folder;
    arguments += SenderOptionEntries(params, proxy);

    std::vector<std::string> command{Current().senderProgram};
    for (const QString& argument : arguments)
        command.push_back(argument.toStdString());
    const std::string log = (Current().work + QStringLiteral("/sender-%1.log").arg(QString::fromStdString(key)))
                                .toStdString();
    ::unlink(log.c_str());

    std::unique_ptr<ProxyThread> proxyThread;
    if (viaProxy) {
        proxyThread = std::make_unique<ProxyThread>();
        if (!proxyThread->IsListening()) {
            state.SkipWithError("the proxy did not start");
            return;
        }
    }
    // Handed to the sender the way the host hands it, in its environment.
    const QByteArray handoff = viaProxy ? proxyThread->Url().toLatin1() : QByteArray("DIRECT");

    for (auto _ : state) {
        ChildProcess sender;
        qputenv(HttpProxy::HandoffVariable, handoff);
        const Clock::time_point start = Clock::now();
        const bool started = sender.Start(command, log, false);
        qunsetenv(HttpProxy::HandoffVariable);
        if (!started) {
            state.SkipWithError("the sender program did not start");
            return;
        }
        const int exitCode = sender.Wait();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["events_per_s"] = documents / seconds;
        state.counters["peak_rss_kib"] = static_cast<double>(sender.PeakResidentKiB());
        state.counters["user_s"] = sender.UserSeconds();
        state.counters["sys_s"] = sender.SystemSeconds();
        if (exitCode != 0) {
            state.SkipWithError("the sender program failed");
            return;
        }
    }
    if (BenchFolder::CountEntries(folder) != 0)
        state.SkipWithError("the sender left documents behind");
}

// Ordinary documents around the big one of the memory cases.
constexpr int MemoryOrdinary = 1000;

// The sender's peak resident memory over a folder of MemoryOrdinary typical documents and one
// document of `bigBytes`: one above the read limit is set aside unread, one below it is read
// and posted (it must fit the collector's body limit of 8 MiB). The counter "largest_read" is
// the largest document the sender reads.
void SenderMemory(benchmark::State& state, qint64 bigBytes)
{
    const std::string key = "memory-" + std::to_string(bigBytes >> 20) + "mib";
    const QString folder = BenchFolder::Fresh(BenchFolder::CacheFolder(QString::fromStdString(key),
                                                                        QLatin1String(TypicalEvent::ProductVersion)));
    if (TypicalEvent::Prefill(folder, MemoryOrdinary).size() != MemoryOrdinary) {
        state.SkipWithError("the folder could not be filled");
        return;
    }
    // One parameter carries the bulk, as a host's oversized parameter does.
    QByteArray big = TypicalEvent::Document(MemoryOrdinary);
    const int value = big.indexOf("value=\"") + 7;
    big.insert(value, QByteArray(static_cast<int>(bigBytes - big.size()), 'x'));
    QFile file(folder + QStringLiteral("/1-1.xml"));
    if (!file.open(QIODevice::WriteOnly) || file.write(big) != big.size()) {
        state.SkipWithError("the big document could not be written");
        return;
    }
    file.close();
    ::sync();

    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QString::fromStdString(key);
    params.productVersion = QLatin1String(TypicalEvent::ProductVersion);
    CollectorProcess collector(QString::fromStdString(Current().collectorProgram));
    if (!StartCollector(collector, Current().work)) {
        state.SkipWithError("norvex-collector did not start");
        return;
    }
    NorvexProxySettings proxy;
    proxy.scheme = QStringLiteral("http");
    proxy.host = QStringLiteral("127.0.0.1:%1").arg(collector.Port());
    proxy.port = collector.Port();
    QStringList arguments;
    arguments << params << proxy << folder;
    std::vector<std::string> command{Current().senderProgram};
    for (const QString& argument : arguments)
        command.push_back(argument.toStdString());
    const std::string log = (Current().work + QStringLiteral("/sender-%1.log").arg(QString::fromStdString(key))).toStdString();

    for (auto _ : state) {
        ChildProcess sender;
        if (!sender.Start(command, log, false)) {
            state.SkipWithError("the sender program did not start");
            return;
        }
        const int exitCode = sender.Wait();
        state.counters["peak_rss_kib"] = static_cast<double>(sender.PeakResidentKiB());
        const bool setAside = bigBytes > StatisticsManagerImpl::MaxDocumentBytes;
        state.counters["largest_read"] =
            static_cast<double>(setAside ? TypicalEvent::Document(0).size() : big.size());
        if (exitCode != 0) {
            state.SkipWithError("the sender program failed");
            return;
        }
    }
    if (BenchFolder::CountEntries(folder) != (bigBytes > StatisticsManagerImpl::MaxDocumentBytes ? 1 : 0))
        state.SkipWithError("the sender left documents behind");
}

void RegisterCases(int rounds)
{
    benchmark::RegisterBenchmark("sender-memory/100MiB", [](benchmark::State& state) {
        SenderMemory(state, qint64(100) << 20);
    })->Iterations(1);
    benchmark::RegisterBenchmark("sender-memory/7MiB", [](benchmark::State& state) {
        SenderMemory(state, qint64(7) << 20);
    })->Iterations(1);

    for (int round = 1; round <= rounds; ++round) {
        benchmark::RegisterBenchmark("floor-delivery/20000",
                                     [round](benchmark::State& state) { FloorDelivery(state, SmallDelivery, round); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        for (const bool overlapped : {false, true}) {
            benchmark::RegisterBenchmark(overlapped ? "overlapped-folder-floor-delivery/20000" : "folder-floor-delivery/20000",
                                         [round, overlapped](benchmark::State& state) {
                                             FolderFloorDelivery(state, SmallDelivery, round, overlapped);
                                         })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("sender-delivery/20000", [round](benchmark::State& state) {
            SenderDelivery(state, SmallDelivery, round);
        })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        if (Current().tlsDir.isEmpty())
            continue;
        benchmark::RegisterBenchmark("tls-floor-delivery/20000",
                                     [round](benchmark::State& state) { TlsFloorDelivery(state, SmallDelivery, round); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("sender-delivery-https/20000", [round](benchmark::State& state) {
            SenderDelivery(state, SmallDelivery, round, true);
        })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("sender-delivery-https-proxy/20000", [round](benchmark::State& state) {
            SenderDelivery(state, SmallDelivery, round, true, true);
        })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("floor-delivery/100000",
                                 [](benchmark::State& state) { FloorDelivery(state, LargeDelivery, 1); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const bool overlapped : {false, true}) {
        benchmark::RegisterBenchmark(overlapped ? "overlapped-folder-floor-delivery/100000" : "folder-floor-delivery/100000",
                                     [overlapped](benchmark::State& state) {
                                         FolderFloorDelivery(state, LargeDelivery, 1, overlapped);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("sender-delivery/100000", [](benchmark::State& state) {
        SenderDelivery(state, LargeDelivery, 1);
    })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // Track cost in the folders the deliveries above have just emptied: the tracker in one
    // round's folder, the floor in the other's (the same one with a single round).
    for (int round = 1; round <= rounds; ++round) {
        const int other = rounds > 1 ? 3 - std::min(round, 2) : round;
        for (int waiting : {10, 99}) {
            benchmark::RegisterBenchmark(("steady-track/" + std::to_string(waiting)).c_str(),
                                         [waiting, round, other](benchmark::State& state) {
                                             TrackCase::Compare(state, DeliveryKey(SmallDelivery, round), waiting,
                                                                waiting == 10 ? 89 : 100, TrackCase::Folder::Reuse,
                                                                DeliveryFolder(SmallDelivery, other));
                                         })
                ->Iterations(SteadyIterations)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

std::string ProgramThatExitsAtOnce()
{
    for (const char* path : {"/bin/true", "/usr/bin/true"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return std::string();
}

} // namespace

int main(int argc, char* argv[])
{
    QString work;
    int rounds = 2;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            work = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--tls-dir") == 0 && i + 1 < argc)
            Current().tlsDir = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            rest.push_back(argv[i]);
    }
    if (work.isEmpty()) {
        std::cerr << "usage: bench_delivery --work DIR [--rounds N] [--tls-dir DIR] [benchmark flags]\n";
        return 2;
    }
    BenchFolder::PrepareEnvironment(work);

    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NorvexBench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_delivery"));

    // The steady-state track cases must not start real deliveries of their own.
    Norvex::Core::AppLocations::RegisterComponent("NorvexStatistics", ProgramThatExitsAtOnce());

    const QString bin = QCoreApplication::applicationDirPath();
    Current().work = work;
    Current().senderProgram = (bin + QStringLiteral("/NorvexStatistics")).toStdString();
    Current().collectorProgram = (bin + QStringLiteral("/norvex-collector")).toStdString();
    if (::access(Current().collectorProgram.c_str(), X_OK) != 0 || ::access(Current().senderProgram.c_str(), X_OK) != 0) {
        std::cerr << "bench_delivery: norvex-collector or NorvexStatistics is missing beside it\n";
        return 1;
    }

    int benchArgc = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&benchArgc, rest.data());
    RegisterCases(rounds);
    RecordingReporter runs;
    benchmark::RunSpecifiedBenchmarks(&runs);

    FigureReport report;
    using Bound = FigureReport::Bound;
    for (int documents : {SmallDelivery, LargeDelivery}) {
        const std::string suffix = std::to_string(documents);
        const double sender = runs.MedianSeconds("sender-delivery/" + suffix);
        const double floor = runs.MedianSeconds("floor-delivery/" + suffix);
        const std::string name = "delivery " + suffix + " documents: events/s sender / floor";
        char detail[64];
        std::snprintf(detail, sizeof detail, "%.0f vs %.0f events/s", documents / sender, documents / floor);
        if (sender > 0 && floor > 0)
            report.AddRatio(name, floor / sender, Bound::AtLeast, 0.9, detail);
        else
            report.AddFailure(name, "a delivery failed");
        // The same with the folder's own calls on the floor's side: what is left between the
        // two is the sender's doing; what separates this floor from the plain one is the
        // protocol's.
        for (const bool overlapped : {false, true}) {
            const std::string run = std::string(overlapped ? "overlapped-" : "") + "folder-floor-delivery/" + suffix;
            const double folderFloor = runs.MedianSeconds(run);
            const std::string withFolder = "delivery " + suffix + " documents: events/s sender / floor with the folder's calls"
                + (overlapped ? ", overlapped" : ", one after another");
            std::snprintf(detail, sizeof detail, "%.0f vs %.0f events/s", documents / sender, documents / folderFloor);
            if (sender > 0 && folderFloor > 0)
                report.AddRatio(withFolder, folderFloor / sender, Bound::None, 0, detail);
            else
                report.AddFailure(withFolder, "a delivery failed");
        }
    }
    if (!Current().tlsDir.isEmpty()) {
        const double http = runs.MedianSeconds("sender-delivery/20000");
        const double https = runs.MedianSeconds("sender-delivery-https/20000");
        const double tlsFloor = runs.MedianSeconds("tls-floor-delivery/20000");
        const std::string overHttp = "https delivery 20000 documents: events/s https / http sender";
        const std::string overFloor = "https delivery 20000 documents: events/s sender / TLS floor";
        if (http > 0 && https > 0)
            report.AddRatio(overHttp, http / https, Bound::AtLeast, 0.8);
        else
            report.AddFailure(overHttp, "a delivery failed");
        if (https > 0 && tlsFloor > 0)
            report.AddRatio(overFloor, tlsFloor / https, Bound::AtLeast, 0.7);
        else
            report.AddFailure(overFloor, "a delivery failed");
        const double proxied = runs.MedianSeconds("sender-delivery-https-proxy/20000");
        const std::string overDirect = "https delivery 20000 documents: events/s through a proxy / direct";
        char detail[64];
        std::snprintf(detail, sizeof detail, "%.0f vs %.0f events/s", 20000 / proxied, 20000 / https);
        if (https > 0 && proxied > 0)
            report.AddRatio(overDirect, https / proxied, Bound::AtLeast, 0.8, detail);
        else
            report.AddFailure(overDirect, "a delivery failed");
    }
    const double small = runs.MedianSeconds("sender-delivery/20000");
    const double large = runs.MedianSeconds("sender-delivery/100000");
    char times[64];
    std::snprintf(times, sizeof times, "%.2f s vs %.2f s", large, small);
    if (small > 0 && large > 0)
        report.AddRatio("delivery time 100000 / 20000 documents", large / small, Bound::AtMost, 5.2, times);
    else
        report.AddFailure("delivery time 100000 / 20000 documents", "a delivery failed");
    // The same for the floor: what grows with the server's store, not with the sender.
    const double floorSmall = runs.MedianSeconds("floor-delivery/20000");
    const double floorLarge = runs.MedianSeconds("floor-delivery/100000");
    std::snprintf(times, sizeof times, "%.2f s vs %.2f s", floorLarge, floorSmall);
    if (floorSmall > 0 && floorLarge > 0)
        report.AddRatio("delivery time 100000 / 20000 documents, the floor's", floorLarge / floorSmall, Bound::None, 0,
                        times);
    else
        report.AddFailure("delivery time 100000 / 20000 documents, the floor's", "a delivery failed");
    const double peak = runs.MedianCounter("sender-delivery/100000", "peak_rss_kib");
    if (peak > 0)
        report.AddValue("sender peak resident memory, 100000 documents", peak / 1024.0, "MiB", Bound::AtMost, 64);
    else
        report.AddFailure("sender peak resident memory, 100000 documents", "the run failed");
    // The bound: 64 MiB plus twice the largest document the sender reads.
    for (const char* size : {"100MiB", "7MiB"}) {
        const std::string name = std::string("sender peak resident memory, one ") + size + " document among "
            + std::to_string(MemoryOrdinary) + " (bound 64 MiB + 2 x largest read)";
        const std::string run = std::string("sender-memory/") + size;
        const double measured = runs.MedianCounter(run, "peak_rss_kib");
        const double largest = runs.MedianCounter(run, "largest_read");
        if (measured > 0 && largest > 0)
            report.AddValue(name, measured / 1024.0, "MiB", Bound::AtMost, 64 + 2 * largest / (1024.0 * 1024.0));
        else
            report.AddFailure(name, "the run failed");
    }
    for (int waiting : {10, 99}) {
        const std::string suffix = std::to_string(waiting);
        const std::string benchmark = "steady-track/" + suffix;
        const double ratio = runs.MedianCounter(benchmark, "floor_ratio");
        const std::string name = "track " + suffix + " waiting, folder emptied by a delivery / POSIX floor";
        if (ratio > 0)
            report.AddRatio(name, ratio, Bound::AtMost, 1.5,
                            FigureReport::Microseconds(runs.MedianCounter(benchmark, "track_us"),
                                                       runs.MedianCounter(benchmark, "floor_us")));
        else
            report.AddFailure(name, "a case failed");
    }

    const std::string where = Current().scratch
        ? "delivery cases: each on a fresh ext4 file system of its own\n"
        : "delivery cases: on the work folder's file system, since " + Current().noScratch + '\n';
    std::cerr << "\n" << where;
    report.Print(std::cerr);
    std::cout << where;
    report.Print(std::cout);
    const bool met = report.AllMet();
    Current().mounted.clear(); // unmounted before the program ends
    return met ? 0 : 3;
}
