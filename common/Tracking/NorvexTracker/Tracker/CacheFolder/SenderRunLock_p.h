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

#include <QString>

namespace Norvex::Tracking {

// The lock that the one sender delivering a cache folder holds for as long as it works on it,
// "<folder>/NorvexStatistics.run.lock", with the owner rules of every other lock.
class NORVEXTRACKER_NO_EXPORT SenderRunLock
{
public:
    static constexpr char Name[] = "NorvexStatistics.run";

    // The path whose lock it is (LockFilePath gives the lock file's own).
    static QString PathIn(const QString& folder);

    // Whether a live sender holds the folder's run lock. Whatever else stands at its name (a
    // lock left by a sender that has ended, a link, a folder, a pipe) is removed on the way,
    // as the next sender would remove it.
    static bool IsHeld(const QString& folder);
};

} // namespace Norvex::Tracking
