#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include "Tracking/NorvexTracker/Tracker/EventXmlWriter_p.h"

#include <QXmlStreamReader>

#include <cstdint>
#include <limits>

namespace Norvex::Tracking {

TraceableEvent::TraceableEvent(const QString& name)
    : m_name(name)
    , m_msecsSinceEpoch(QDateTime::currentMSecsSinceEpoch())
{
}

TraceableEvent::TraceableEvent(const QString& name, const QDateTime& dateTime)
    : m_name(name)
    , m_dateTime(dateTime)
    , m_msecsSinceEpoch(dateTime.toMSecsSinceEpoch())
    , m_givenDateTime(true)
{
}

QString TraceableEvent::GetName() const
{
    return m_name;
}

QDateTime TraceableEvent::GetDateTime() const
{
    return m_givenDateTime ? m_dateTime : QDateTime::fromMSecsSinceEpoch(m_msecsSinceEpoch, Qt::LocalTime);
}

qint64 TraceableEvent::GetMSecsSinceEpoch() const
{
    return m_msecsSinceEpoch;
}

bool TraceableEvent::HasGivenDateTime() const
{
    return m_givenDateTime;
}

QString TraceableEvent::GetTimeStamp() const
{
    return QString::number(m_msecsSinceEpoch, 10);
}

const QMap<QString, QString>& TraceableEvent::GetParameters() const
{
    return m_parameters;
}

void TraceableEvent::SetParameter(const QString& key, const QString& value)
{
    m_parameters.insert(key, value);
}

bool TraceableEvent::IsNumeric(const QString& value)
{
    // Most values are words or short counts; those are told without the full conversion.
    // After optional white space a number starts with a sign or a digit, and one made only
    // of up to nine ASCII digits always fits.
    if (value.isEmpty())
        return false;
    const char16_t first = value.at(0).unicode();
    if (first < 0x80 && !(first >= '0' && first <= '9') && first != '+' && first != '-' && first != ' '
        && !(first >= '\t' && first <= '\r'))
        return false;
    // In plain ASCII a number holds nothing but white space, a sign and digits; anything else
    // (a dot, a colon, a letter) rules it out. Up to nine digits alone always fit.
    bool ascii = true;
    bool digitsOnly = true;
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        const bool digit = u >= '0' && u <= '9';
        digitsOnly = digitsOnly && digit;
        if (!digit && u != '+' && u != '-' && u != ' ' && !(u >= '\t' && u <= '\r'))
            return false;
    }
    if (ascii && digitsOnly && value.size() <= 9)
        return true;
    // The documents' readers expect a 32-bit long, whatever this platform's long is.
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok, 10);
    return ok && number >= std::numeric_limits<std::int32_t>::min()
           && number <= std::numeric_limits<std::int32_t>::max();
}

QString TraceableEvent::ToXml() const
{
    return EventXmlWriter::Utf16(m_name, m_parameters);
}

QByteArray TraceableEvent::ToUtf8Xml() const
{
    return EventXmlWriter::Utf8(m_name, m_parameters);
}

bool TraceableEvent::FromXml(const QString& xml)
{
    QXmlStreamReader reader(xml);
    return Read(reader);
}

bool TraceableEvent::FromXml(QIODevice* device)
{
    QXmlStreamReader reader(device);
    return Read(reader);
}

bool TraceableEvent::Read(QXmlStreamReader& reader)
{
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto element = reader.name();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (element == QLatin1String(EventXml::Event)) {
            m_name = attributes.value(QLatin1String(EventXml::Name)).toString();
        } else if (element == QLatin1String(EventXml::Param)) {
            SetParameter(attributes.value(QLatin1String(EventXml::Name)).toString(),
                         attributes.value(QLatin1String(EventXml::Value)).toString());
        }
    }
    return !reader.hasError();
}

} // namespace Norvex::Tracking
