// The cost of one TrackEvent, lazy mode, next to the least its file operations can cost
// (the POSIX floor) and to the store a peer library would pick (one SQLite insert), with 10,
// 98, 99 and 100,000 documents waiting; the spread of single calls at the backlog limit,
// where trims come due, next to the same backlog without a limit and to the bare file calls
// with deletions beside them; the events/s from 8 threads against one; the bytes
// on disk per stored event; and the host's resident growth over 100,000 events.
//
//   bench_track --work DIR [--rounds N] [--skip-memory] [--skip-threads] [benchmark flags]
//   bench_track --work DIR --profile N   (N events and nothing else, to run under a profiler)
//   bench_track --work DIR --limit-only  (the figures at the backlog limit and nothing else)

#include "bench/BenchFolder.h"
#include "bench/ChildProcess.h"
#include "bench/FigureReport.h"
#include "bench/RecordingReporter.h"
#include "bench/ResidentMemory.h"
#include "bench/ThreadedTrack.h"
#include "bench/TrackCase.h"
#include "bench/TypicalEvent.h"

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "foundation/AppLocations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Norvex::Bench;

namespace {

constexpr int SmallIterations = 4000;
constexpr int LargeIterations = 2000;
constexpr int LargeBacklog = 100000;
constexpr int MemoryEvents = 100000;
constexpr int ThreadCount = 8;
// The backlog limit of the at-limit figures, and the events timed there: trims come due
// every tenth of the limit, so the timed events see five of them. The warm-up takes the
// folder past the limit and through its first trim: what is timed is a host that stays there.
constexpr int LimitBacklog = 20000;
constexpr int LimitEvents = 10000;
constexpr int LimitWarmUp = LimitBacklog / 10 + 200;
// How a host tracks at the limit: bursts of 1 to 3 events, one user action each, with 1 to
// 7 ms of its own work between them (a busy host: some 500 events a second). The work
// keeps the thread on its processor, as a host that computes does; a host that sleeps between
// events meets cold caches on every call, which no store can help.
constexpr int LimitLongestBurst = 3;
constexpr int LimitShortestWorkUs = 1000;
constexpr int LimitLongestWorkUs = 7000;
// Events per run of the thread figures, shared out among the threads.
constexpr int ThreadedEvents = 8000;

std::string ProgramThatExitsAtOnce()
{
    for (const char* path : {"/bin/true", "/usr/bin/true"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return std::string();
}

// Runs in a child of the bench, so nothing else the bench did counts: the resident growth
// of a host over MemoryEvents tracked events after a short warm-up, printed as one line.
int HostMemory()
{
    const std::string key = "host-memory";
    BenchFolder::Fresh(BenchFolder::CacheFolder(QString::fromStdString(key),
                                                QLatin1String(TypicalEvent::ProductVersion)));
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (!tracker->Initialize(TypicalEvent::Settings(key), Norvex::Core::Version{4, 2, 1, 0},
                             TypicalEvent::ModuleName, "", nullptr))
        return 1;
    const std::map<std::string, std::string> parameters = TypicalEvent::HostParameters();
    // A host runs its event loop between events; so does this one, every hundred events.
    for (int i = 0; i < 1000; ++i) {
        tracker->TrackEvent(TypicalEvent::Name, parameters);
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    const long before = ResidentMemory::CurrentKiB();
    for (int i = 0; i < MemoryEvents; ++i) {
        tracker->TrackEvent(TypicalEvent::Name, parameters);
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    const long after = ResidentMemory::CurrentKiB();
    tracker->Deinitialize();
    std::cout << "growth-kib=" << (after - before) << " before-kib=" << before << std::endl;
    return 0;
}

// N events with 10 waiting, the way the "10" case tracks them but without the floor, the peer
// or the file look-ups that check each event: what a profiler should see of a host. The
// tracked documents are taken out every 89 events, outside TrackEvent.
int ProfileEvents(int events)
{
    const std::string key = "profile";
    const QString folder =
        BenchFolder::Fresh(BenchFolder::CacheFolder(QString::fromStdString(key), QLatin1String(TypicalEvent::ProductVersion)));
    const QStringList waiting = TypicalEvent::Prefill(folder, 10);
    const QString sink = BenchFolder::Fresh(folder + QStringLiteral("-sink"));
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (!tracker->Initialize(TypicalEvent::Settings(key), Norvex::Core::Version{4, 2, 1, 0},
                             TypicalEvent::ModuleName, "", nullptr))
        return 1;
    QCoreApplication::processEvents();
    const std::map<std::string, std::string> parameters = TypicalEvent::HostParameters();
    long moved = 0;
    const auto takeOut = [&] {
        for (const QString& name : QDir(folder).entryList(QDir::Files)) {
            const QString path = folder + QLatin1Char('/') + name;
            if (!waiting.contains(path))
                QFile::rename(path, sink + QLatin1Char('/') + QString::number(++moved));
        }
    };
    for (int i = 0; i < events; ++i) {
        if (!tracker->TrackEvent(TypicalEvent::Name, parameters))
            return 1;
        if ((i + 1) % 89 == 0)
            takeOut();
    }
    takeOut();
    tracker->Deinitialize();
    std::cout << "profile: " << events << " events, " << moved << " documents" << std::endl;
    return moved == events ? 0 : 1;
}

// `batch` events pile up before the backlog is set back to `waiting`; 1 sets it back after
// every event, as if another process changed the folder each time.
void RegisterCase(const std::string& name, int waiting, int batch, int round, int iterations)
{
    const std::string key = "track-" + name + '-' + std::to_string(round);
    benchmark::RegisterBenchmark(("track/" + name).c_str(),
                                 [waiting, batch, key](benchmark::State& state) {
                                     TrackCase::Compare(state, key, waiting, batch, TrackCase::Folder::Fresh);
                                 })
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void RegisterCases(int rounds)
{
    for (int round = 1; round <= rounds; ++round) {
        RegisterCase("10", 10, 89, round, SmallIterations);           // up to 99: never full
        RegisterCase("99", 99, 100, round, SmallIterations);          // full from the first event
        RegisterCase("98-changed", 98, 1, round, SmallIterations);    // read in full every time
    }
    // Last and once: filling 100,000 documents takes a while.
    RegisterCase("100000", LargeBacklog, 100, 1, LargeIterations);
}

// `counter` is "floor" or "sqlite": the ratio "<counter>_ratio", shown beside the tracker's and
// the other's own time per event.
void AddRatio(FigureReport& report, const RecordingReporter& runs, const std::string& name,
              const std::string& benchmark, const std::string& counter, FigureReport::Bound bound, double target)
{
    const double ratio = runs.MedianCounter(benchmark, counter + "_ratio");
    if (!(ratio > 0))
        report.AddFailure(name, benchmark + " did not run");
    else
        report.AddRatio(name, ratio, bound, target,
                        FigureReport::Microseconds(runs.MedianCounter(benchmark, "track_us"),
                                                   runs.MedianCounter(benchmark, counter + "_us")));
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Events per second from ThreadCount threads into one tracker against one thread's, in turns;
// and the bytes the file system allocates per stored event.
void AddThreadFigures(FigureReport& report, int rounds)
{
    using Bound = FigureReport::Bound;
    const std::string name = "track from " + std::to_string(ThreadCount) + " threads: events/s of all / of one thread";
    std::vector<double> one;
    std::vector<double> all;
    std::vector<double> allocated;
    std::vector<double> apparent;
    for (int round = 1; round <= rounds; ++round) {
        for (const int threads : {1, ThreadCount}) {
            const std::string key = "threads-" + std::to_string(threads) + '-' + std::to_string(round);
            const ThreadedTrack::Result result =
                ThreadedTrack::Run(key, threads, ThreadedEvents / threads, 10);
            std::cerr << key << ": " << result.events << " events in " << result.seconds << " s, "
                      << result.eventsPerSecond << " events/s" << (result.ok ? "" : ", failed: ") << result.failure
                      << std::endl;
            if (!result.ok) {
                report.AddFailure(name, result.failure);
                report.AddFailure("bytes on disk per stored event", result.failure);
                return;
            }
            (threads == 1 ? one : all).push_back(result.eventsPerSecond);
            allocated.push_back(result.allocatedBytesPerEvent);
            apparent.push_back(result.apparentBytesPerEvent);
        }
    }
    const double single = Median(one);
    const double together = Median(all);
    char detail[96];
    std::snprintf(detail, sizeof detail, "%.0f vs %.0f events/s, %.1f vs %.1f \u00b5s per event", together, single,
                  1e6 / together, 1e6 / single);
    // For reference only: every creation in one folder takes that folder's lock in the kernel,
    // so threads storing into one cache folder cannot outrun one thread by much.
    report.AddRatio(name, together / single, Bound::None, 0, detail);
    std::snprintf(detail, sizeof detail, "apparent size %.0f B", Median(apparent));
    report.AddValue("bytes on disk per stored event (allocated blocks)", Median(allocated), "B", Bound::None, 0,
                    detail);
}

// The host's rhythm between events, the same in every run: bursts, then the host's event loop
// and its own work on the processor.
struct HostRhythm
{
    std::mt19937 random{4711};
    std::uniform_int_distribution<int> burstSize{1, LimitLongestBurst};
    std::uniform_int_distribution<int> work{LimitShortestWorkUs, LimitLongestWorkUs};
    int burst = 0;

    void AfterEvent()
    {
        if (burst <= 0)
            burst = burstSize(random);
        if (--burst > 0)
            return;
        QCoreApplication::processEvents();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(work(random));
        while (std::chrono::steady_clock::now() < until) {
        }
    }
};

// Single TrackEvent calls over a backlog of LimitBacklog documents that nobody delivers (the
// sender exits at once, as one would that finds the server unreachable), with the folder's
// limit at that backlog or with no limit at all; paced as a host tracks (`paced`) or back to
// back. Sorted, in microseconds; empty when it failed. `deleted` gets how many documents went
// from the folder while the timed events were tracked, `left` how many stayed.
struct BacklogCalls
{
    std::vector<double> micros;
    long deleted = 0;
    long left = 0;

    double Median() const { return micros[micros.size() / 2]; }
    double P99() const { return micros[micros.size() * 99 / 100]; }
};

BacklogCalls TimeCallsAtBacklog(bool limited, bool paced)
{
    const std::string key = std::string(limited ? "at-limit" : "at-backlog") + (paced ? "-paced" : "-back-to-back");
    const QString folder = BenchFolder::Fresh(
        BenchFolder::CacheFolder(QString::fromStdString(key), QLatin1String(TypicalEvent::ProductVersion)));
    if (TypicalEvent::Prefill(folder, LimitBacklog).size() != LimitBacklog)
        return {};
    // Without the setting the default limit would trim this backlog too.
    const std::string settings =
        TypicalEvent::Settings(key) + "NXSM_CACHE_LIMIT=" + std::to_string(limited ? LimitBacklog : 0) + "#";
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (!tracker->Initialize(settings, Norvex::Core::Version{4, 2, 1, 0}, TypicalEvent::ModuleName, "", nullptr))
        return {};
    QCoreApplication::processEvents();
    const std::map<std::string, std::string> parameters = TypicalEvent::HostParameters();
    BacklogCalls calls;
    calls.micros.reserve(LimitEvents);
    HostRhythm host;
    long atStart = 0;
    bool tracked = true;
    for (int i = 0; i < LimitWarmUp + LimitEvents && tracked; ++i) {
        if (i == LimitWarmUp)
            atStart = BenchFolder::CountEntries(folder);
        const auto start = std::chrono::steady_clock::now();
        tracked = tracker->TrackEvent(TypicalEvent::Name, parameters);
        const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (i >= LimitWarmUp)
            calls.micros.push_back(took);
        // A host runs its event loop between its own work and events.
        if (paced)
            host.AfterEvent();
        else if (i % 100 == 0) {
            QCoreApplication::processEvents();
        }
    }
    calls.left = BenchFolder::CountEntries(folder);
    calls.deleted = atStart + LimitEvents - calls.left;
    tracker->Deinitialize();
    if (!tracked)
        return {};
    std::sort(calls.micros.begin(), calls.micros.end());
    std::cerr << key << ": " << calls.micros.size() << " events, median " << calls.Median() << " us, p99 "
              << calls.P99() << " us, slowest " << calls.micros.back() << " us; " << calls.deleted
              << " documents deleted meanwhile, " << calls.left << " entries left" << std::endl;
    return calls;
}

// The same stores with nothing but the file calls a document needs (the folder looked at, an
// unnamed file written, its lock's name looked up, the file linked in and closed), in the same
// rhythm, into a folder of LimitBacklog documents of which a thread of its own deletes the
// oldest as a trim does (lock made, document and lock removed), one for each document stored,
// as soon as it can: what the file system gives at the limit. Sorted, in microseconds; empty
// when it failed.
BacklogCalls TimeFloorAtLimit()
{
    const QString folder = BenchFolder::Fresh(
        BenchFolder::CacheFolder(QStringLiteral("at-limit-floor"), QLatin1String(TypicalEvent::ProductVersion)));
    const QStringList oldest = TypicalEvent::Prefill(folder, LimitBacklog);
    const QByteArray path = QFile::encodeName(folder);
    const int dir = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (oldest.size() != LimitBacklog || dir < 0) {
        if (dir >= 0)
            ::close(dir);
        return {};
    }
    std::atomic<int> stored{0};
    std::atomic<bool> done{false};
    std::atomic<long> deleted{0};
    std::thread deleter([&] {
        for (int next = 0; next < oldest.size();) {
            if (next >= stored.load()) {
                if (done.load())
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            const QByteArray name = QFile::encodeName(oldest[next++].section(QLatin1Char('/'), -1));
            const QByteArray lock = name + ".lock";
            const int fd = ::openat(dir, lock.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
            ::flock(fd, LOCK_EX);
            if (::unlinkat(dir, name.constData(), 0) == 0)
                ++deleted;
            ::unlinkat(dir, lock.constData(), 0);
            ::close(fd);
        }
    });
    const QByteArray document = TypicalEvent::Document(0);
    BacklogCalls calls;
    calls.micros.reserve(LimitEvents);
    HostRhythm host;
    long deletedAtStart = 0;
    bool ok = true;
    for (int i = 0; i < LimitWarmUp + LimitEvents && ok; ++i) {
        if (i == LimitWarmUp)
            deletedAtStart = deleted.load();
        char name[64];
        std::snprintf(name, sizeof name, "%lld-%d-f%d.xml", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                      static_cast<int>(::getpid()), i);
        const std::string lock = std::string(name) + ".lock";
        const auto start = std::chrono::steady_clock::now();
        struct stat info;
        ok = ::stat(path.constData(), &info) == 0;
        const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        ok = ok && fd >= 0 && ::write(fd, document.constData(), static_cast<size_t>(document.size())) == document.size();
        ok = ok && ::fstatat(dir, lock.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0;
        char source[32];
        std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
        ok = ok && ::linkat(AT_FDCWD, source, dir, name, AT_SYMLINK_FOLLOW) == 0;
        if (fd >= 0)
            ::close(fd);
        const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        ++stored;
        if (i >= LimitWarmUp)
            calls.micros.push_back(took);
        host.AfterEvent();
    }
    done = true;
    deleter.join();
    ::close(dir);
    calls.deleted = deleted.load() - deletedAtStart;
    calls.left = BenchFolder::CountEntries(folder);
    if (!ok)
        return {};
    std::sort(calls.micros.begin(), calls.micros.end());
    std::cerr << "at-limit floor: " << calls.micros.size() << " stores, median " << calls.Median() << " us, p99 "
              << calls.P99() << " us, slowest " << calls.micros.back() << " us; " << calls.deleted
              << " documents deleted meanwhile" << std::endl;
    return calls;
}

// Past the limit a trim comes due every tenth of it, and it must cost the tracking calls
// nothing: a call at the limit costs what one below it costs (the medians, next to the same
// backlog without a limit), and its tail is no wider than the bare file calls' with the same
// deletions beside them. The spread of the calls is shown for reference: on a disk whose own
// calls spread widely, no implementation narrows it. The figures are void unless documents
// were deleted while the timed events were tracked.
void AddLimitFigures(FigureReport& report)
{
    using Bound = FigureReport::Bound;
    char title[160];
    std::snprintf(title, sizeof title,
                  "track at the backlog limit (%d waiting, nothing delivered; bursts of 1-%d events %.1f-%.1f ms apart): "
                  "p99 / median call",
                  LimitBacklog, LimitLongestBurst, LimitShortestWorkUs / 1000.0, LimitLongestWorkUs / 1000.0);
    const std::string name = title;
    const std::string cost = "track at the backlog limit / the same backlog without a limit: median call";
    const std::string tail = "track at the backlog limit / POSIX floor with the same deletions: p99 call";
    const std::string slowest = "track at the backlog limit: slowest call";
    const std::string backToBack =
        "track at the backlog limit, " + std::to_string(LimitEvents) + " events back to back: p99 / median call";
    const BacklogCalls limited = TimeCallsAtBacklog(true, true);
    const BacklogCalls unlimited = TimeCallsAtBacklog(false, true);
    const BacklogCalls floor = TimeFloorAtLimit();
    if (limited.micros.empty() || unlimited.micros.empty() || floor.micros.empty()) {
        report.AddFailure(name, "the backlog could not be written or an event was not tracked");
        report.AddFailure(cost, "the run failed");
        report.AddFailure(tail, "the run failed");
        report.AddFailure(slowest, "the run failed");
    } else if (limited.deleted <= 0) {
        report.AddFailure(name, "no document was deleted while the events were timed: the limit was not reached");
        report.AddFailure(cost, "the limit was not reached");
        report.AddFailure(tail, "the limit was not reached");
        report.AddFailure(slowest, "the limit was not reached");
    } else {
        char detail[240];
        std::snprintf(detail, sizeof detail,
                      "%.1f vs %.1f \u00b5s, %ld deleted meanwhile; without a limit %.1f vs %.1f \u00b5s; "
                      "POSIX floor %.1f vs %.1f \u00b5s, %.2f x",
                      limited.P99(), limited.Median(), limited.deleted, unlimited.P99(), unlimited.Median(), floor.P99(),
                      floor.Median(), floor.P99() / floor.Median());
        report.AddRatio(name, limited.P99() / limited.Median(), Bound::None, 0, detail);
        std::snprintf(detail, sizeof detail, "%.1f vs %.1f \u00b5s", limited.Median(), unlimited.Median());
        report.AddRatio(cost, limited.Median() / unlimited.Median(), Bound::AtMost, 1.5, detail);
        std::snprintf(detail, sizeof detail, "%.1f vs %.1f \u00b5s; medians %.1f vs %.1f \u00b5s", limited.P99(),
                      floor.P99(), limited.Median(), floor.Median());
        report.AddRatio(tail, limited.P99() / floor.P99(), Bound::AtMost, 1.5, detail);
        std::snprintf(detail, sizeof detail, "without a limit %.2f ms, POSIX floor %.2f ms", unlimited.micros.back() / 1000.0,
                      floor.micros.back() / 1000.0);
        report.AddValue(slowest, limited.micros.back() / 1000.0, "ms", Bound::AtMost, 5, detail);
    }
    // For reference: a host that tracks thousands of events a second without a pause leaves the
    // trim no quiet moment, so it deletes only now and then and the folder grows past its limit
    // until the host pauses.
    const BacklogCalls burst = TimeCallsAtBacklog(true, false);
    if (burst.micros.empty()) {
        report.AddFailure(backToBack, "the run failed");
        return;
    }
    char detail[200];
    std::snprintf(detail, sizeof detail, "%.1f vs %.1f \u00b5s, slowest %.2f ms; %ld deleted meanwhile, %ld entries left",
                  burst.P99(), burst.Median(), burst.micros.back() / 1000.0, burst.deleted, burst.left);
    report.AddRatio(backToBack, burst.P99() / burst.Median(), Bound::None, 0, detail);
}

} // namespace

int main(int argc, char* argv[])
{
    QString work;
    int rounds = 3;
    bool hostMemory = false;
    bool skipMemory = false;
    int profileEvents = 0;
    bool skipThreads = false;
    bool limitOnly = false;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            work = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--host-memory") == 0)
            hostMemory = true;
        else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc)
            profileEvents = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--limit-only") == 0)
            limitOnly = true;
        else if (std::strcmp(argv[i], "--skip-threads") == 0)
            skipThreads = true;
        else if (std::strcmp(argv[i], "--skip-memory") == 0)
            skipMemory = true;
        else
            rest.push_back(argv[i]);
    }
    if (work.isEmpty()) {
        std::cerr << "usage: bench_track --work DIR [--rounds N] [benchmark flags]\n";
        return 2;
    }
    BenchFolder::PrepareEnvironment(work);

    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NorvexBench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench_track"));

    const std::string sender = ProgramThatExitsAtOnce();
    if (sender.empty()) {
        std::cerr << "bench_track: no program that exits at once (true) found\n";
        return 1;
    }
    Norvex::Core::AppLocations::RegisterComponent("NorvexStatistics", sender);

    if (hostMemory)
        return HostMemory();
    if (profileEvents > 0)
        return ProfileEvents(profileEvents);
    if (limitOnly) {
        // The spread at the limit alone, to compare one change of the cache with another.
        FigureReport report;
        AddLimitFigures(report);
        report.Print(std::cout);
        return report.AllMet() ? 0 : 3;
    }

    int benchArgc = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&benchArgc, rest.data());
    RegisterCases(rounds);
    RecordingReporter runs;
    benchmark::RunSpecifiedBenchmarks(&runs);

    FigureReport report;
    using Bound = FigureReport::Bound;
    // The goal: a durable event for no more than the file operations it needs, at any backlog.
    // A peer's SQLite insert is shown for reference only: the file calls a document cannot do
    // without (unnamed file, write, link, close) cost more than one insert into an open
    // database, and that is the price of the folder protocol, not something to win back.
    for (const char* waiting : {"10", "99", "100000"}) {
        const std::string what = std::string("track ") + waiting + " waiting";
        AddRatio(report, runs, what + " / POSIX floor", std::string("track/") + waiting, "floor", Bound::AtMost, 1.0);
        AddRatio(report, runs, what + " / SQLite insert", std::string("track/") + waiting, "sqlite", Bound::None, 0);
    }
    AddRatio(report, runs, "track 98 waiting, folder changed by others before each event / POSIX floor",
             "track/98-changed", "floor", Bound::AtMost, 1.5);
    AddLimitFigures(report);
    // After the cases above: these leave many documents behind.
    if (!skipThreads)
        AddThreadFigures(report, rounds);

    // The host's memory, in a process of its own.
    if (skipMemory) {
        std::cerr << "\n";
        report.Print(std::cerr);
        report.Print(std::cout);
        return report.AllMet() ? 0 : 3;
    }
    ChildProcess child;
    std::string line;
    long growth = -1;
    if (child.Start({QCoreApplication::applicationFilePath().toStdString(), "--work", work.toStdString(),
                     "--host-memory"},
                    (work + QStringLiteral("/host-memory.log")).toStdString(), true)
        && child.ReadLine(line) && line.rfind("growth-kib=", 0) == 0)
        growth = std::atol(line.c_str() + 11);
    const int exitCode = child.Wait();
    if (growth < 0 || exitCode != 0)
        report.AddFailure("host resident growth over 100000 events", "the host run failed");
    else
        report.AddValue("host resident growth over 100000 events", growth / 1024.0, "MiB", Bound::AtMost, 2);

    std::cerr << "\n";
    report.Print(std::cerr);
    report.Print(std::cout);
    return report.AllMet() ? 0 : 3;
}
