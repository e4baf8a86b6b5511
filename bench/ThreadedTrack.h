#pragma once

#include <QString>

#include <string>

namespace Norvex::Bench {

// TrackEvent from several threads at once into one tracker (lazy mode), against the same from
// one thread: the events per second of all threads together, and whether what they stored is
// whole. Every event gets a name of its own, so the stored documents show the order the
// manager accepted them in: their PREVIOUS_EVENT values must make one unbroken chain.
class ThreadedTrack
{
public:
    struct Result
    {
        bool ok = false;
        std::string failure; // why, when not ok
        double seconds = 0; // from the first event started to the last one returned
        long events = 0;
        double eventsPerSecond = 0;
        // Over the stored documents: what the file system allocated (st_blocks), and their
        // apparent size.
        double allocatedBytesPerEvent = 0;
        double apparentBytesPerEvent = 0;
    };

    // `threads` threads, `eventsPerThread` events each, into a fresh cache folder of
    // `productKey` holding `waiting` documents at the start. The folder is left as it is.
    static Result Run(const std::string& productKey, int threads, int eventsPerThread, int waiting);
};

} // namespace Norvex::Bench
