/*
 * Measures how fast several threads get events through one shared tracker, then checks the stored
 * files for lost or damaged events. Run fills a fresh folder, starts the tracker, releases the
 * workers together and stops the clock once the last has joined. Only after Deinitialize does it
 * pass the folder to CheckDocuments, which reads the documents back, follows their links and works
 * out the bytes per event. A failed step leaves its reason in the Result, whose ok then stays
 * false.
 */
#include "bench/ThreadedTrack.h"

#include "bench/BenchFolder.h"
#include "bench/TypicalEvent.h"

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace Norvex::Bench {

namespace {

using Clock = std::chrono::steady_clock;

// Index 5 of thread 2 gets the suffix "-2-5". The dash between the numbers keeps thread 1, index
// 11 apart from thread 11, index 1; CheckDocuments uses the names as keys and would report a clash
// as an event stored twice.
std::string EventName(int thread, int index)
{
    return std::string(TypicalEvent::Name) + '-' + std::to_string(thread) + '-' + std::to_string(index);
}

// Reads back every document the run stored (those not in `waiting`) and checks that each is
// whole and that PREVIOUS_EVENT links them all into one chain.
bool CheckDocuments(const QString& folder, const QStringList& waiting, long expected, ThreadedTrack::Result& result)
{
    // Matched as whole strings, so these paths must be spelled just as the loop builds them:
    // folder, slash, file name.
    const QSet<QString> prefilled(waiting.begin(), waiting.end());
    std::map<QString, QString> previousOf; // event name -> the name before it
    std::set<QString> previousNames;
    long blocks = 0;
    long apparent = 0;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files)) {
        const QString path = folder + QLatin1Char('/') + name;
        if (prefilled.contains(path))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            result.failure = "a stored document cannot be read";
            return false;
        }
        Norvex::Tracking::TraceableEvent event{QString()};
        if (!event.FromXml(QString::fromUtf8(file.readAll()))) {
            result.failure = "a stored document is not whole";
            return false;
        }
        struct stat info;
        if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
            blocks += static_cast<long>(info.st_blocks);
            apparent += static_cast<long>(info.st_size);
        }
        const QString previous = event.GetParameters().value(QLatin1String(Norvex::Tracking::EventParameter::PREVIOUS_EVENT));
        // The first event of a chain has an empty predecessor, which takes a place in the set like
        // any other. A second chain start therefore fails here too.
        if (!previousOf.emplace(event.GetName(), previous).second || !previousNames.insert(previous).second) {
            result.failure = "an event was stored twice, or two events follow the same one";
            return false;
        }
    }
    if (static_cast<long>(previousOf.size()) != expected) {
        result.failure = "documents are missing: " + std::to_string(previousOf.size()) + " of "
            + std::to_string(expected);
        return false;
    }
    // Distinct names and distinct predecessors, so the links are a chain exactly when,
    // walked back from the one event no other follows, they reach every event.
    QString at;
    // With a, b after a, and c after b, the predecessors are "", a and b, so the walk starts at c.
    // If the links form nothing but a ring, no name qualifies, `at` stays empty and the length of
    // 0 fails below.
    for (const auto& [name, previous] : previousOf) {
        if (previousNames.count(name) == 0)
            at = name;
    }
    long length = 0;
    while (!at.isEmpty() && length <= expected) {
        const auto it = previousOf.find(at);
        if (it == previousOf.end())
            break;
        ++length;
        at = it->second;
    }
    // Both tests are needed: a chain of the right length may still begin with a predecessor that
    // is not among the stored names, and then `at` is not empty.
    if (length != expected || !at.isEmpty()) {
        result.failure = "the PREVIOUS_EVENT chain is broken";
        return false;
    }
    // st_blocks counts units of 512 bytes, whatever the block size of the file system: 8 units for
    // each of 8000 documents give 64000 * 512 / 8000 = 4096 bytes per event.
    result.allocatedBytesPerEvent = blocks * 512.0 / expected;
    result.apparentBytesPerEvent = static_cast<double>(apparent) / expected;
    return true;
}

} // namespace

ThreadedTrack::Result ThreadedTrack::Run(const std::string& productKey, int threads, int eventsPerThread, int waiting)
{
    Result result;
    const QString folder =
        BenchFolder::Fresh(BenchFolder::CacheFolder(QString::fromStdString(productKey), QLatin1String(TypicalEvent::ProductVersion)));
    const QStringList prefilled = TypicalEvent::Prefill(folder, waiting);
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (prefilled.size() != waiting
        || !tracker->Initialize(TypicalEvent::Settings(productKey), Norvex::Core::Version{4, 2, 1, 0},
                                TypicalEvent::ModuleName, "", nullptr)) {
        result.failure = "the folder or the tracker could not be set up";
        return result;
    }
    QCoreApplication::processEvents();

    // The names are made before the clock runs; the threads start together.
    std::vector<std::vector<std::string>> names(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < eventsPerThread; ++i)
            names[static_cast<size_t>(t)].push_back(EventName(t, i));
    }
    const std::map<std::string, std::string> parameters = TypicalEvent::HostParameters();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> refused{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop changes it while the threads run. The rest is captured by
        // reference, which holds because the workers are joined before Run returns.
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (const std::string& name : names[static_cast<size_t>(t)]) {
                if (!tracker->TrackEvent(name, parameters))
                    refused.fetch_add(1);
            }
        });
    }
    // Waiting for every worker to report keeps the cost of creating threads out of the measured
    // time.
    while (ready.load() < threads)
        std::this_thread::yield();
    // Read before `go` is set, so no event can start ahead of the clock.
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& worker : workers)
        worker.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    tracker->Deinitialize();

    result.events = static_cast<long>(threads) * eventsPerThread;
    result.eventsPerSecond = result.events / result.seconds;
    // The rate is already filled in here, so a failed Result still carries it.
    if (refused.load() != 0) {
        result.failure = "events were refused";
        return result;
    }
    result.ok = CheckDocuments(folder, prefilled, result.events, result);
    return result;
}

} // namespace Norvex::Bench
