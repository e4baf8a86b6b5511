#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace Norvex::Tracking {

// Reads an answer's Retry-After field: a number of seconds, or an HTTP date (the IMF-fixdate
// "Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete forms every recipient must take:
// "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994").
class RetryAfter
{
public:
    // The seconds to wait from `nowMs` (milliseconds since the epoch): a date already past is
    // 0, a date's fraction of a second counts as a whole one, and a number too large for us
    // is the largest we keep (whoever records it holds it to a bound of its own). None when
    // the text is neither form.
    static std::optional<qint64> Seconds(const QByteArray& value, qint64 nowMs);

    // The same for an HTTP date alone: its time in milliseconds since the epoch.
    static std::optional<qint64> DateMs(const QByteArray& text);
};

} // namespace Norvex::Tracking
