#include "Tracking/NorvexTracker/Tracker/CacheFolder/SenderRunLock_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

namespace Norvex::Tracking {

QString SenderRunLock::PathIn(const QString& folder)
{
    return CacheFolder::PathPrefix(folder) + QLatin1String(Name);
}

bool SenderRunLock::IsHeld(const QString& folder)
{
    // Judged as the sender judges it when it starts: only a live sender's lock counts, and
    // whatever else stands there is cleared, so nothing at that name keeps senders away.
    // One that cannot be judged yet (an empty lock made moments ago) or at all counts as free:
    // the sender started then waits for it to be judged, or says what it is.
    const QString path = PathIn(folder);
    return HasLockFile(path) && ClearStaleLock(path, true) == StaleLock::Held;
}

} // namespace Norvex::Tracking
