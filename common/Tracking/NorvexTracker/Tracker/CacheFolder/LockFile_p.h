#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFileGuard_p.h"

#include <QString>

namespace Norvex::Tracking {

// "<path>.lock"
QString LockFilePath(const QString& path);

// Creates the lock of `path` exclusively and hands its ownership to the caller; the result
// holds no lock when one exists already or it cannot be created.
LockFileGuard CreateLockFile(const QString& path);

// Removes a lock the caller owns.
void RemoveLockFile(LockFileGuard& lock);

// Whether the lock file of `path` exists, whoever owns it.
bool HasLockFile(const QString& path);

// Removes the lock of `path` only when its owning process has ended; true when it did.
// A lock whose owner is alive is never removed.
bool RemoveStaleLockFile(const QString& path);

// How long an empty lock nobody holds is taken for one its maker is about to hold.
constexpr int EmptyLockGraceSeconds = 5;

// What a cleaner made of whatever stands at the lock of a path.
enum class StaleLock
{
    Gone,     // nothing stands there (any more)
    Held,     // a live owner holds it
    Young,    // an empty lock nobody holds, made moments ago: its maker may be about to hold
              // it, or may have died right after making it; left in place for now
    Removed,  // a lock whose owner has ended, or (with `anyKind`) something that is no lock
    NotALock, // something that is no lock (a folder, a link, a pipe), left in place
    Unjudged, // it cannot be told (no permission, no flock there); left in place
};

// Judges the lock of `path` as RemoveStaleLockFile does. A live holder is a regular file that
// its owner created and holds. With `anyKind`, anything else at that name (a link, dangling or
// not, an empty folder, a pipe) is removed as well: only for names that nothing but our own
// locks may stand at, such as the sender's run lock. `error` gets the errno of an Unjudged one.
StaleLock ClearStaleLock(const QString& path, bool anyKind, int* error = nullptr);

} // namespace Norvex::Tracking
