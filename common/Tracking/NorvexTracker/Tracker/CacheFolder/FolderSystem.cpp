#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"

#include "NorvexCacheFolderConfig.h"

#include <atomic>

namespace Norvex::Tracking {

namespace {

// Set once by a test suite before it starts; read for every listing.
std::atomic<bool> s_portable{!NORVEX_CACHE_FOLDER_LINUX};

} // namespace

FolderSystem::Backend FolderSystem::Current()
{
    return s_portable.load(std::memory_order_relaxed) ? Backend::Portable : Backend::Linux;
}

bool FolderSystem::HasLinux()
{
    return NORVEX_CACHE_FOLDER_LINUX;
}

void FolderSystem::UseForTesting(Backend backend)
{
    s_portable = backend == Backend::Portable || !HasLinux();
}

} // namespace Norvex::Tracking
