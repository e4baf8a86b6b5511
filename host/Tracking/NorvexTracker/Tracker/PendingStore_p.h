#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QSharedPointer>

#include <memory>
#include <shared_mutex>

namespace Norvex::Tracking {

class EventCache;
class NorvexSoftwareStatisticsManager;
class TraceableEvent;

// An event stamped under the manager's guard whose document is still to be written: what
// the write needs, held without the guard. The cache is shared, so a manager freed meanwhile
// does not take it away; the store gate is held, so a revocation waits until the document
// is in the folder and then deletes it with the others.
struct PendingStore
{
    QSharedPointer<TraceableEvent> event;
    std::shared_ptr<EventCache> cache;
    std::shared_lock<std::shared_mutex> gate;
    // Only compared with the instance once the guard is taken again, never followed before.
    const NorvexSoftwareStatisticsManager* manager = nullptr;
};

} // namespace Norvex::Tracking
