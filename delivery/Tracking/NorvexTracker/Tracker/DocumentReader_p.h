#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QSharedPointer>
#include <QString>

namespace Norvex::Tracking {

// Reads one cache document into an event: only a regular file, never through a symbolic
// link (a link in the folder could make us post, or delete, a file from elsewhere), and
// never more than a limit of bytes. What to do with a document that could not be read is
// the caller's matter; the outcome says why.
class DocumentReader
{
public:
    enum class Outcome
    {
        Read,
        Missing,    // gone, or it cannot be opened (a link, no permission)
        NotRegular, // a folder, a device, a pipe: never ours
        TooLarge,   // above the limit, or it grew past it while read
        ReadFailed, // says nothing about the document
        Unparsable, // no event document
    };

    struct Result
    {
        Outcome outcome = Outcome::Missing;
        QSharedPointer<TraceableEvent> event; // set when Read, by Read only
        QString text;                         // set when Read, by ReadText only
    };

    // The document's event. With `open`, a descriptor of the document (its lock's, say), it
    // is read from its start through that and not opened again.
    static Result Read(const QString& path, qint64 limit, int open = -1);
    // The document's text as it is sent: what the event read from it writes. A document the
    // host's writer made (DocumentScanner) is that text already and is taken as it is.
    static Result ReadText(const QString& path, qint64 limit, int open = -1);

private:
    static Result Read(const QString& path, qint64 limit, bool text, int open);
    static int Open(const QString& path, int open);
};

} // namespace Norvex::Tracking
