/*
 * Chooses the lister behind a FolderReader once, at construction, by the backend in use at that
 * moment; a later switch of backend leaves existing readers as they are.
 */
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderReader_p.h"

#include "NorvexCacheFolderConfig.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/PortableFolderLister_p.h"

#if NORVEX_CACHE_FOLDER_LINUX
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LinuxFolderLister_p.h"
#endif

namespace Norvex::Tracking {

namespace {

std::unique_ptr<FolderLister> MakeLister(const QString& folder, bool followLink)
{
#if NORVEX_CACHE_FOLDER_LINUX
    // A build with the Linux lister can still have been switched to the portable one.
    if (FolderSystem::IsLinux())
        return std::make_unique<LinuxFolderLister>(folder, followLink);
#endif
    return std::make_unique<PortableFolderLister>(folder, followLink);
}

} // namespace

FolderReader::FolderReader(const QString& folder, bool followLink)
    : m_lister(MakeLister(folder, followLink))
{
}

FolderReader::~FolderReader() = default;

} // namespace Norvex::Tracking
