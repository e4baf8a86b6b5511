#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/INetworkManager_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"

#include <QString>

namespace Norvex::Tracking {

// What a sender run does with a server's "try later" (a 503 or 429 with Retry-After, to the
// settings request or a package): it keeps every document, ends with exit code 4 and a line
// naming the server and the wait, and records the time asked in the cache folder
// (RetryAfterMarker), so that no sender asks before then; a sender started before then (at
// Deinitialize, by hand) ends at once, posting nothing.
class ServerWait
{
public:
    // At the start of a run that holds the folder's run lock: true when the folder's record
    // still asks to wait at `nowMs`, with a line naming the server of `proxy` and the time.
    // A record whose time is over, or that is none, is removed.
    static bool Holds(const QString& folder, const NorvexProxySettings& proxy, qint64 nowMs);

    // How a run that ends with `outcome` ends: a run that failed (no answer to the settings
    // request, or a package not delivered) after `manager`'s server asked to retry later
    // ends with PackageFailed, and the wait is recorded and told; any other outcome stands.
    static StatisticsManager::Outcome Settle(const QString& folder, const INetworkManager* manager,
                                             StatisticsManager::Outcome outcome);
};

} // namespace Norvex::Tracking
