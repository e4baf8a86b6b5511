#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"

#include <QString>

#include <optional>

namespace Norvex::Tracking {

// What the sender's command line, as the host wrote it, and its environment say: the product
// and server, the proxy, and the cache folder to deliver.
class SenderArguments
{
public:
    // The arguments after the program's path; none when there is no cache folder entry.
    static std::optional<SenderArguments> Read(int argc, char* argv[]);

    NorvexSoftwareStatisticsInitParams params;
    NorvexProxySettings proxy;
    QString folder;
};

} // namespace Norvex::Tracking
