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
#include <QMap>
#include <QString>

namespace Norvex::Tracking {

// Writes an event's document (TraceableEvent::ToXml) directly into one buffer: this runs for
// every stored event, and appending piece by piece (or Qt's stream writer) costs as much as
// the file operations around it. One writer for both encodings, so their bytes always agree.
class EventXmlWriter
{
public:
    static QString Utf16(const QString& name, const QMap<QString, QString>& parameters);
    static QByteArray Utf8(const QString& name, const QMap<QString, QString>& parameters);
};

} // namespace Norvex::Tracking
