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
#include <QtGlobal>

namespace Norvex::Tracking {

// A server's "try later" as the folder keeps it: a small file "RETRY_AFTER" that holds when
// the server answered (milliseconds since the epoch) and how many seconds it asked us to wait,
// "<asked at> <seconds>\n". A sender writes it when an answer carried Retry-After; the host's
// throttle launches no sender before the time is over, and a sender started anyway ends at once.
//
// Nothing in it may silence delivery for good: a wait is held to MaxWaitSeconds, a record
// that cannot be read is no wait, and one whose time of asking lies ahead of the clock (the
// clock was set back since) is no wait either. A clock set forward only ends a wait sooner.
class RetryAfterMarker
{
public:
    static constexpr char FileName[] = "RETRY_AFTER";
    // The longest wait any answer can impose, from the moment it came.
    static constexpr qint64 MaxWaitSeconds = 3600;

    // Records that the server asked at `askedAtMs` to wait `seconds` (held to MaxWaitSeconds).
    // Written to a private temporary name with the folder's file mode and renamed over the
    // record, so a reader sees the old record or the new one; a link at the name is replaced,
    // never followed. False when the file system refused; the reason is in `error`.
    static bool Write(const QString& folder, qint64 askedAtMs, qint64 seconds, QString* error = nullptr);

    // The milliseconds still to wait at `nowMs`; 0 when there is no record, it cannot be read,
    // its time is over, or it was asked for at a time after `nowMs`.
    static qint64 RemainingMs(const QString& folder, qint64 nowMs);

    // Reads the record into `askedAtMs` and `seconds` (held to MaxWaitSeconds); false when
    // there is none or it is not one: not a regular file, too long, or not two numbers.
    static bool Read(const QString& folder, qint64& askedAtMs, qint64& seconds);

    // Removes the record (never what a link at its name points to).
    static void Clear(const QString& folder);
};

} // namespace Norvex::Tracking
