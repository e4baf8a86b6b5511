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
#include <QByteArrayList>
#include <QString>

namespace Norvex::Tracking {

// The ids a server counts events once by. Nothing is added to a document: an event's id is
// a digest of what names it in its cache folder and of its text, so every sender that sends
// the same document again (after a kill, a lost answer, another run) sends the same id.
//
// Within a folder a name is unique while its document exists; the product key and version
// folder make it unique among products. A name may come again later (a clock set back, a
// thread id reused), but then with other text: its DATE_TIME and PREVIOUS_EVENT differ, and
// so does the digest. Two events that agree in folder, name and every byte are one event.
class EventIdentity
{
public:
    // Ids are 32 lower-case hexadecimal digits: the first 128 bits of a SHA-256.
    static constexpr int IdLength = 32;

    // `cacheFolder` is "<cache location>/<product key>/<product version>".
    explicit EventIdentity(const QString& cacheFolder);

    // The id of the document `fileName` of the folder whose text, as sent, is `document`.
    QByteArray EventId(const QString& fileName, const QString& document) const;

    // A package's id: the digest of its events' ids in order, so that an answer to an earlier
    // post of the very same package acknowledges it too, and one to any other package does not.
    static QByteArray PackageId(const QByteArrayList& eventIds);

private:
    QByteArray m_folderKey;
};

} // namespace Norvex::Tracking
