#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/AutotestExport_p.h"

namespace Norvex::Tracking {

// Which platform calls carry the cache folder's protocol. The Linux backend lists with
// getdents64 relative to the open folder, publishes unnamed files (O_TMPFILE) and watches
// with inotify; the portable one uses Qt's listing, the locked way of publishing and no
// watch. Names, modes and locks in the folder are the same with either, so both can work on
// one folder at once. The Linux backend is used wherever the build has it; the test suites
// run once per backend in the same build.
class FolderSystem
{
public:
    enum class Backend
    {
        Linux,
        Portable,
    };

    // The backend in use.
    static Backend Current();
    static bool IsLinux() { return Current() == Backend::Linux; }
    // Whether this build has the Linux backend at all.
    static bool HasLinux();

    // Makes the process use `backend` from now on (the Linux one only where the build has
    // it); for the test suites, before anything of the folder is opened.
    NORVEX_AUTOTEST_EXPORT static void UseForTesting(Backend backend);
};

} // namespace Norvex::Tracking
