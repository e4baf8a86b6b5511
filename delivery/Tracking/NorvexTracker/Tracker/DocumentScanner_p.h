#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QString>

namespace Norvex::Tracking {

// Tells, without building an event, whether a cached document is already exactly what the
// sender would send for it: the text the host's writer makes (a leading line feed, "event"
// with its name, one "param" a line in ascending key order with its type, the writer's
// escapes and nothing else), so that reading it and writing it out again gives the same text.
// Reading and rewriting costs about as much as all the rest of a delivery; a document in that
// shape goes as it is. Whatever lies outside the shape (other whitespace, another escaping,
// unknown attributes, comments, unsorted or repeated keys, a character the XML reader might
// judge otherwise) it does not judge: it says no, and the caller reads the document with the
// general reader as always.
class DocumentScanner
{
public:
    // True when `text` is what the writer makes for the event the XML reader reads from it.
    static bool IsWritten(const QString& text);
};

} // namespace Norvex::Tracking
