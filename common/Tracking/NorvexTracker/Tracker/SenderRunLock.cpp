#include "Tracking/NorvexTracker/Tracker/SenderRunLock_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

namespace Norvex::Tracking {

QString SenderRunLock::PathIn(const QString& folder)
{
    return CacheFolder::PathPrefix(folder) + QLatin1String(Name);
}

bool SenderRunLock::IsHeld(const QString& folder)
{
    const QString path = PathIn(folder);
    // Looked at again after the stale check: the lock may have gone meanwhile, or a new
    // sender may have taken it.
    return HasLockFile(path) && !RemoveStaleLockFile(path) && HasLockFile(path);
}

} // namespace Norvex::Tracking
