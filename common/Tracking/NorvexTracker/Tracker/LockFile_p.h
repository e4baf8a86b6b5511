#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/LockFileGuard_p.h"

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

} // namespace Norvex::Tracking
