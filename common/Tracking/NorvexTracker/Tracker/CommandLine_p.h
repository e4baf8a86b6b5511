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
#include "foundation/Version.h"

#include <QString>
#include <QStringList>

namespace Norvex::Tracking {

// The sender program's command line: the seven carried text fields of the init record, the
// four fields of the proxy record, then the cache folder. Entries are carried verbatim.
QStringList& operator<<(QStringList& list, const NorvexSoftwareStatisticsInitParams& params);
QStringList& operator<<(QStringList& list, const NorvexProxySettings& proxy);

// Take a record off the front of the list. A list too short for the record is emptied and
// the record is left as it was.
QStringList& operator>>(QStringList& list, NorvexSoftwareStatisticsInitParams& params);
QStringList& operator>>(QStringList& list, NorvexProxySettings& proxy);

// Entries after the cache folder carry what later versions added, as "NAME=value" each, in
// any order: a sender that predates them ignores everything after the folder, and one that
// reads them ignores names it does not know. Only values that differ from the defaults are
// written.
QStringList SenderOptionEntries(const NorvexSoftwareStatisticsInitParams& params,
                                const NorvexProxySettings& proxy);
void ReadSenderOptions(const QStringList& entries,
                       NorvexSoftwareStatisticsInitParams& params,
                       NorvexProxySettings& proxy);

// argv[1] .. argv[argc - 1], each decoded as UTF-8.
QStringList ArgumentsToList(int argc, char* argv[]);

// The product version as the four-component dotted text the records carry.
QString ProductVersionString(const Norvex::Core::Version& version);

// The tracker version the server protocol sends: always "1.0.0.0".
QString TrackerVersionString();

} // namespace Norvex::Tracking
