#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "foundation/TrackingConsent.h"

#include <QString>

namespace Norvex::Tracking {

// The consent state as the sender sees it: a small file "CONSENT" in the cache folder that
// exists while consent is not given and holds "PENDING" or "REVOKED". A sender looks at it
// before every package, so a revocation stops a run that is already going.
class ConsentMarker
{
public:
    static constexpr char FileName[] = "CONSENT";

    // Writes the marker for `consent`, or removes it for Given. Written to a private temporary
    // name and renamed, so a reader sees the old state or the new one, never a partial file.
    // False when the file system refused; the reason is in `error`.
    static bool Write(const QString& folder, TrackingConsent consent, QString* error = nullptr);

    // Given when there is no marker. A marker that cannot be read or makes no sense counts as
    // Pending: nothing is sent on a doubt, and nothing is deleted on one either.
    static TrackingConsent Read(const QString& folder);

    // What a revocation deletes: CacheFolder::Purge.
    static void PurgeDocuments(const QString& folder, int& deleted, int& locked);
};

} // namespace Norvex::Tracking
