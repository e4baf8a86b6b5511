#pragma once

#include <benchmark/benchmark.h>

#include <QString>

#include <string>

namespace Norvex::Bench {

// The per-event case: TrackEvent through the facade (lazy mode), its POSIX floor and the
// SQLite peer, taken in turns within one loop, so that all three see the file system in the
// same state (on ext4, creating files is slower for a while after many were deleted). The
// product's cache folder holds `waiting` unlocked documents at the start; the tracker's
// documents pile up for `batch` events, as in a host, and are then moved out again, into a
// sibling folder "<folder>-sink" (the floor's into one beside its own folder), outside the
// measured time. With `batch` 1 the folder changes under the tracker before every event, so
// it reads the folder every time. The floor
// works in a sibling folder "<folder>-floor" that holds as many documents. Nothing is deleted
// here; the caller removes the folders when measuring is over.
//
// The measured time of the benchmark is the tracker's; the counters "track_us", "floor_us",
// "sqlite_us", "floor_ratio" and "sqlite_ratio" hold the times per event and the tracker's
// cost against the others.
class TrackCase
{
public:
    // Events before the measured ones: first calls load time zones, codecs and such.
    static constexpr int WarmUp = 50;

    enum class Folder
    {
        Fresh, // made anew: a directory the file system has never seen filled
        Reuse, // kept, only emptied of files: the state an earlier run left behind
    };

    // The sender program is whatever is registered for it (the bench registers one that
    // exits at once).
    // `floorFolder`: where the floor works instead of "<folder>-floor".
    static void Compare(benchmark::State& state, const std::string& productKey, int waiting, int batch,
                        Folder how, const QString& floorFolder = QString());
};

} // namespace Norvex::Bench
