#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QString>
#include <QStringList>

namespace Norvex::Tracking {

// Starts the sender program for the host. The program gets the null device as its standard
// input, output and error and none of the host's other descriptors: a host whose standard
// error is a pipe that nobody reads (common under launchers) must not see its senders block
// on it, nor be kept from ending by them. The program is never the host's child, so it
// leaves no zombie behind and goes on by itself when the host stops waiting for it.
class SenderLaunch
{
public:
    // How long a waited-for launch waits for the program to end. A longer run goes on by
    // itself: an unbounded wait at application exit would be a hang.
    static constexpr int WaitDeadlineMs = 5000;

    enum class Result
    {
        NotStarted,   // no program, or it could not be executed
        Started,      // running on its own; its end is not waited for
        Exited,       // ended within the wait with `exitCode`
        Crashed,      // ended by a signal within the wait
        StillRunning, // the wait ended first; the program goes on by itself
    };

    struct Outcome
    {
        Result result = Result::NotStarted;
        int exitCode = -1;
    };

    // Starts `program` with `arguments` and the host's environment, changed by `environment`
    // for the program alone: "NAME=value" sets a variable, "NAME" leaves it out. With `waitMs`
    // below 0 it returns once the program runs; otherwise it waits at most `waitMs` for its end.
    static Outcome Run(const QString& program, const QStringList& arguments, int waitMs,
                       const QStringList& environment = {});
};

} // namespace Norvex::Tracking
