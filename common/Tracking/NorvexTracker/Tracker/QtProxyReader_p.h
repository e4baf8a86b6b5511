#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"

#include <QString>

#include <optional>

namespace Norvex::Tracking {

// The host application's own Qt proxy choice for the statistics server. Declared here, below
// the host layer, which must not see Qt Network; defined in the delivery layer, which links it.
// The library and the tests' archive hold both layers, so the host's call finds its definition.
class QtProxyReader
{
public:
    // The proxy Qt would use for `serverUrl` (scheme://host[:port]) as the application set it
    // up (QNetworkProxy::setApplicationProxy, an application proxy factory, or the system
    // configuration where that is more than the proxy variables); none when the application
    // set nothing, so the environment decides. A proxy kind other than HTTP is unusable.
    static std::optional<HttpProxy> ForServer(const QString& serverUrl);
};

} // namespace Norvex::Tracking
