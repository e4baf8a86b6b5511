#include "bench/TrackCase.h"

#include "bench/BenchFolder.h"
#include "bench/PosixFloor.h"
#include "bench/SqlitePeerStore.h"
#include "bench/TypicalEvent.h"

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace Norvex::Bench {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Takes a stored document out of the folder without deleting it: on ext4, creating files
// gets slower for minutes after many were deleted, and the bench must not cause that itself.
class Sink
{
public:
    explicit Sink(const QString& folder)
        : m_prefix(QFile::encodeName(BenchFolder::Fresh(folder + QStringLiteral("-sink"))).toStdString() + '/')
    {
    }

    bool Take(const std::string& path)
    {
        return ::rename(path.c_str(), (m_prefix + std::to_string(++m_count)).c_str()) == 0;
    }

private:
    const std::string m_prefix;
    long m_count = 0;
};

// The document the tracker named after a time between `from` and `to` (ms) and this thread
// that is not yet in `known` (events of one millisecond get "-1", "-2", ...). The names of
// documents taken out leave gaps: a thread goes on counting where it was.
std::string FindTracked(const std::string& prefix, long threadId, qint64 from, qint64 to,
                        const std::set<std::string>& known)
{
    // Far more than one thread's events of one millisecond.
    constexpr int GapsTried = 256;
    for (qint64 ms = from; ms <= to; ++ms) {
        const std::string base = prefix + std::to_string(ms) + '-' + std::to_string(threadId);
        for (int counter = 0, misses = 0; misses < GapsTried; ++counter) {
            const std::string path = base + (counter == 0 ? std::string() : '-' + std::to_string(counter)) + ".xml";
            if (::access(path.c_str(), F_OK) != 0) {
                ++misses;
                continue;
            }
            misses = 0;
            if (known.count(path) == 0)
                return path;
        }
    }
    return std::string();
}

class Tracked
{
public:
    Tracked(const QString& folder, Sink& sink)
        : m_sink(sink)
        , m_tracker(Norvex::Tracking::NorvexApplicationTracker::GetInstance())
        , m_parameters(TypicalEvent::HostParameters())
        , m_prefix(QFile::encodeName(folder).toStdString() + '/')
        , m_threadId(static_cast<long>(::syscall(SYS_gettid)))
    {
    }

    bool Initialize(const std::string& productKey, const std::string& moreSettings)
    {
        const bool ok = m_tracker->Initialize(TypicalEvent::Settings(productKey) + moreSettings,
                                              Norvex::Core::Version{4, 2, 1, 0},
                                              TypicalEvent::ModuleName, "", nullptr);
        // Lets the initial send happen, as a host's event loop would.
        QCoreApplication::processEvents();
        return ok;
    }

    void Deinitialize() { m_tracker->Deinitialize(); }

    // One event; its time, or a negative time when it left no document. The document stays
    // until TakeOut.
    double Track()
    {
        const qint64 from = QDateTime::currentMSecsSinceEpoch();
        const Clock::time_point start = Clock::now();
        const bool tracked = m_tracker->TrackEvent(TypicalEvent::Name, m_parameters);
        const Clock::time_point end = Clock::now();
        if (!tracked)
            return -1;
        std::string path = FindTracked(m_prefix, m_threadId, from, QDateTime::currentMSecsSinceEpoch(), m_stored);
        if (path.empty())
            return -1;
        m_stored.insert(std::move(path));
        return Seconds(start, end);
    }

    // Moves the documents tracked so far out of the folder: the backlog is what it was.
    bool TakeOut()
    {
        bool ok = true;
        for (const std::string& path : m_stored)
            ok = m_sink.Take(path) && ok;
        m_stored.clear();
        return ok;
    }

private:
    Sink& m_sink;
    boost::intrusive_ptr<Norvex::Tracking::IApplicationTracker> m_tracker;
    const std::map<std::string, std::string> m_parameters;
    const std::string m_prefix;
    const long m_threadId;
    std::set<std::string> m_stored;
};

// The floor's documents pile up like the tracker's, so both folders grow alike.
double StoreFloor(PosixFloor& floor, std::vector<std::string>& stored, const QByteArray& document)
{
    const Clock::time_point start = Clock::now();
    const std::string& path = floor.Store(document);
    const Clock::time_point end = Clock::now();
    if (path.empty())
        return -1;
    stored.push_back(path);
    return Seconds(start, end);
}

bool TakeOut(Sink& sink, std::vector<std::string>& stored)
{
    bool ok = true;
    for (const std::string& path : stored)
        ok = sink.Take(path) && ok;
    stored.clear();
    return ok;
}

double InsertPeer(SqlitePeerStore& store, const QByteArray& document)
{
    const Clock::time_point start = Clock::now();
    const bool inserted = store.Insert(document);
    const Clock::time_point end = Clock::now();
    return inserted ? Seconds(start, end) : -1;
}

} // namespace

void TrackCase::Compare(benchmark::State& state, const std::string& productKey, int waiting, int batch,
                        Folder how, const QString& floorIn)
{
    const QString folder =
        BenchFolder::CacheFolder(QString::fromStdString(productKey), QLatin1String(TypicalEvent::ProductVersion));
    const QString floorFolder = floorIn.isEmpty() ? folder + QStringLiteral("-floor") : floorIn;
    for (const QString& path : {folder, floorFolder}) {
        if (how == Folder::Fresh)
            BenchFolder::Fresh(path);
        else
            BenchFolder::RemoveFiles(path);
        if (TypicalEvent::Prefill(path, waiting).size() != waiting) {
            state.SkipWithError("the folder could not be filled");
            return;
        }
    }

    // The peer's database sits beside the folder, on the same file system.
    const QString database = folder + QStringLiteral(".sqlite");
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(database + QLatin1String(suffix));
    SqlitePeerStore peer(database);
    PosixFloor floor(floorFolder, "-f");
    Sink sink(folder);
    // The floor's own, beside its folder: the two folders may lie in different file systems,
    // and a document is taken out by renaming it.
    std::unique_ptr<Sink> ownFloorSink;
    if (floorFolder != folder)
        ownFloorSink = std::make_unique<Sink>(floorFolder);
    Sink& floorSink = ownFloorSink ? *ownFloorSink : sink;
    Tracked tracked(folder, sink);
    const QByteArray document = TypicalEvent::Document(0);
    // A backlog beyond the default limit exists only where the host lifted the limit; with it,
    // the tracker would trim the backlog that is to be measured.
    const std::string moreSettings =
        waiting > Norvex::Tracking::NorvexSoftwareStatisticsInitParams::DefaultCacheLimit ? "NXSM_CACHE_LIMIT=0#" : "";
    if (!peer.IsOpen() || !tracked.Initialize(productKey, moreSettings)) {
        state.SkipWithError("the SQLite store or the tracker did not open");
        return;
    }

    std::vector<std::string> floorStored;
    bool failed = false;
    for (int i = 0; i < WarmUp && !failed; ++i)
        failed = tracked.Track() < 0 || !tracked.TakeOut() || StoreFloor(floor, floorStored, document) < 0
            || !TakeOut(floorSink, floorStored) || InsertPeer(peer, document) < 0;

    double trackTotal = 0;
    double floorTotal = 0;
    double peerTotal = 0;
    long long count = 0;
    for (auto _ : state) {
        if (failed)
            break;
        // Alternating who goes first, so neither always meets the other's aftermath.
        double track;
        double floorTime;
        if (count % 2 == 0) {
            track = tracked.Track();
            floorTime = StoreFloor(floor, floorStored, document);
        } else {
            floorTime = StoreFloor(floor, floorStored, document);
            track = tracked.Track();
        }
        const double peerTime = InsertPeer(peer, document);
        failed = track < 0 || floorTime < 0 || peerTime < 0;
        if (!failed && (count + 1) % batch == 0)
            failed = !tracked.TakeOut() || !TakeOut(floorSink, floorStored);
        state.SetIterationTime(track > 0 ? track : 0);
        trackTotal += track;
        floorTotal += floorTime;
        peerTotal += peerTime;
        ++count;
    }
    failed = !tracked.TakeOut() || !TakeOut(floorSink, floorStored) || failed;
    tracked.Deinitialize();
    if (failed) {
        state.SkipWithError("an event, a floor store or an insert failed");
        return;
    }
    if (BenchFolder::CountEntries(folder) != waiting) {
        state.SkipWithError("the folder does not hold the backlog it started with");
        return;
    }
    state.counters["document_bytes"] = document.size();
    state.counters["track_us"] = trackTotal / count * 1e6;
    state.counters["floor_us"] = floorTotal / count * 1e6;
    state.counters["sqlite_us"] = peerTotal / count * 1e6;
    state.counters["floor_ratio"] = trackTotal / floorTotal;
    state.counters["sqlite_ratio"] = trackTotal / peerTotal;
}

} // namespace Norvex::Bench
