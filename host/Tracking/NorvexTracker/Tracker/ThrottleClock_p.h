#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "NorvexTrackerExport.h"

#include <QtGlobal>

#include <functional>
#include <memory>

namespace Norvex::Tracking {

// Where the launch throttle's time comes from. Single-shot timers are all it needs of time;
// the default runs them on QTimer, and tests give one of their own that they move on by hand,
// so hours of requests are checked in milliseconds.
class NORVEXTRACKER_NO_EXPORT ThrottleClock
{
public:
    class Timer
    {
    public:
        virtual ~Timer();
        // Fires once, `ms` from now, unless stopped or started again first.
        virtual void Start(int ms) = 0;
        virtual void Stop() = 0;
    };

    virtual ~ThrottleClock();

    // A stopped timer that calls `timeout` on the calling thread, which must run an event loop
    // and is the only one that may start, stop or destroy it.
    virtual std::unique_ptr<Timer> MakeTimer(std::function<void()> timeout) = 0;

    // The wall-clock time, in milliseconds since the epoch: what times other processes record
    // (a server's wait, say) are compared with.
    virtual qint64 WallMs() const;

    // Timers on Qt's event loop, precise to the millisecond: the throttle promises its bound.
    static std::shared_ptr<ThrottleClock> EventLoop();
};

} // namespace Norvex::Tracking
