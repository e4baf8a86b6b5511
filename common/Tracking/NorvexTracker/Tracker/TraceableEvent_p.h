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
#include <QDateTime>
#include <QMap>
#include <QString>

class QIODevice;
class QXmlStreamReader;

namespace Norvex::Tracking {

// Keys of the parameters the statistics manager stamps on every event.
namespace EventParameter {
inline constexpr char HUID[] = "HUID";
inline constexpr char PRODUCT_NAME[] = "PRODUCT_NAME";
inline constexpr char MODULE_NAME[] = "MODULE_NAME";
inline constexpr char PRODUCT_VERSION[] = "PRODUCT_VERSION";
inline constexpr char DATE_TIME[] = "DATE_TIME";
inline constexpr char PREVIOUS_EVENT[] = "PREVIOUS_EVENT";
} // namespace EventParameter

// Element, attribute and type names of an event document.
namespace EventXml {
inline constexpr char Event[] = "event";
inline constexpr char Param[] = "param";
inline constexpr char Name[] = "name";
inline constexpr char Type[] = "type";
inline constexpr char Value[] = "value";
inline constexpr char Numeric[] = "numeric";
inline constexpr char Text[] = "text";
} // namespace EventXml

// A named event, the moment it was created and its text parameters.
class TraceableEvent
{
public:
    explicit TraceableEvent(const QString& name);
    // For rebuilding or replaying an event with a known creation time.
    TraceableEvent(const QString& name, const QDateTime& dateTime);

    QString GetName() const;
    // The creation time in local time, in the time zone in effect now.
    QDateTime GetDateTime() const;
    qint64 GetMSecsSinceEpoch() const;
    // Whether the creation time was given at construction rather than taken from the clock.
    bool HasGivenDateTime() const;
    // Milliseconds since 1970-01-01T00:00:00 UTC, in decimal.
    QString GetTimeStamp() const;
    const QMap<QString, QString>& GetParameters() const;
    void SetParameter(const QString& key, const QString& value);

    // The event's document; empty when the XML writer fails, never partial.
    QString ToXml() const;
    // The same document as UTF-8, made directly: what is stored and sent.
    QByteArray ToUtf8Xml() const;
    // Reads one whole document; false on any XML error (what was read before it stays).
    bool FromXml(const QString& xml);
    // The same, reading the document from `device` bit by bit (UTF-8 unless it declares
    // otherwise), so a large document is never held whole as text.
    bool FromXml(QIODevice* device);

    // Whether `value` is written with the type "numeric": a base-10 integer in the signed
    // 32-bit range, optionally signed and surrounded by white space.
    static bool IsNumeric(const QString& value);

private:
    bool Read(QXmlStreamReader& reader);

    QString m_name;
    // Only when given at construction. An event of the clock keeps just the moment: turning it
    // into local time asks the C library about the time zone (a stat of the zone file), which
    // the statistics manager does per event far more cheaply (LocalTimeText).
    QDateTime m_dateTime;
    qint64 m_msecsSinceEpoch;
    bool m_givenDateTime = false;
    QMap<QString, QString> m_parameters;
};

} // namespace Norvex::Tracking
