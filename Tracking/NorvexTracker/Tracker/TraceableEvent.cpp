#include "Tracking/NorvexTracker/Tracker/TraceableEvent.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstdint>
#include <limits>

namespace Norvex::Tracking {

namespace {

bool IsXmlCharacter(char16_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xFFFD);
}

// XML cannot carry control characters, non-characters or broken surrogate pairs; the writer
// would refuse the whole document and the event would be lost. Such characters become U+FFFD
// so the rest of the event still travels.
QString XmlSafe(const QString& text)
{
    const int size = text.size();
    const QChar* data = text.constData();
    int i = 0;
    for (; i < size; ++i) {
        const char16_t c = data[i].unicode();
        if (!IsXmlCharacter(c) || QChar::isSurrogate(c))
            break;
    }
    if (i == size)
        return text;

    QString safe = text;
    for (; i < size; ++i) {
        const char16_t c = data[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
            ++i;
            continue;
        }
        if (!IsXmlCharacter(c) || QChar::isSurrogate(c))
            safe[i] = QChar::ReplacementCharacter;
    }
    return safe;
}

} // namespace

TraceableEvent::TraceableEvent(const QString& name)
    : TraceableEvent(name, QDateTime::currentDateTime())
{
}

TraceableEvent::TraceableEvent(const QString& name, const QDateTime& dateTime)
    : m_name(name)
    , m_dateTime(dateTime)
{
}

QString TraceableEvent::GetName() const
{
    return m_name;
}

QDateTime TraceableEvent::GetDateTime() const
{
    return m_dateTime;
}

QString TraceableEvent::GetTimeStamp() const
{
    return QString::number(m_dateTime.toMSecsSinceEpoch(), 10);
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
    // The documents' readers expect a 32-bit long, whatever this platform's long is.
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok, 10);
    return ok && number >= std::numeric_limits<std::int32_t>::min()
           && number <= std::numeric_limits<std::int32_t>::max();
}

QString TraceableEvent::ToXml() const
{
    QString xml;
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);

    writer.writeStartElement(QLatin1String(EventXml::Event));
    writer.writeAttribute(QLatin1String(EventXml::Name), XmlSafe(m_name));
    for (auto it = m_parameters.cbegin(); it != m_parameters.cend(); ++it) {
        writer.writeStartElement(QLatin1String(EventXml::Param));
        writer.writeAttribute(QLatin1String(EventXml::Name), XmlSafe(it.key()));
        writer.writeAttribute(QLatin1String(EventXml::Type),
                              QLatin1String(IsNumeric(it.value()) ? EventXml::Numeric : EventXml::Text));
        writer.writeAttribute(QLatin1String(EventXml::Value), XmlSafe(it.value()));
        writer.writeEndElement();
        if (writer.hasError())
            break;
    }
    writer.writeEndElement();

    if (writer.hasError())
        xml.clear();
    return xml;
}

bool TraceableEvent::FromXml(const QString& xml)
{
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef element = reader.name();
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
