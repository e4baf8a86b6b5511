#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

namespace Norvex::Tracking {

namespace {

bool IsXmlCharacter(char16_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xFFFD);
}

// What an attribute value needs instead of the character itself; null when it stands as is.
const char* AttributeEscape(char16_t c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '&':
        return "&amp;";
    case '"':
        return "&quot;";
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    default:
        return nullptr;
    }
}

// Writes the document text into one buffer that grows as needed: this runs for every stored
// event, and appending piece by piece (or Qt's stream writer) costs as much as the file
// operations around it.
class XmlText
{
public:
    explicit XmlText(int expected)
        : m_text(expected, Qt::Uninitialized)
        , m_next(m_text.data())
        , m_end(m_next + m_text.size())
    {
    }

    template <size_t N>
    void Latin1(const char (&text)[N])
    {
        Room(static_cast<int>(N - 1));
        for (size_t i = 0; i + 1 < N; ++i)
            *m_next++ = QLatin1Char(text[i]);
    }

    void Latin1(const char* text)
    {
        const int length = static_cast<int>(std::strlen(text));
        Room(length);
        for (int i = 0; i < length; ++i)
            *m_next++ = QLatin1Char(text[i]);
    }

    // `text` as an attribute value, escaped as Qt's XML writer escapes it. XML cannot carry
    // control characters, non-characters or broken surrogate pairs, and the writer would
    // refuse the whole document, so the event would be lost: such characters become U+FFFD
    // and the rest of the event still travels.
    void Value(const QString& text)
    {
        const int size = text.size();
        const QChar* data = text.constData();
        int plain = 0; // start of the run of characters that are copied as they are
        for (int i = 0; i < size; ++i) {
            const char16_t c = data[i].unicode();
            if (c >= 0x3F && c < 0xD800)
                continue; // no markup, no control and no surrogate character up here
            const char* escape = AttributeEscape(c);
            if (!escape && IsXmlCharacter(c) && !QChar::isSurrogate(c))
                continue;
            if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
                ++i;
                continue;
            }
            Copy(data + plain, i - plain);
            if (escape) {
                Latin1(escape);
            } else {
                Room(1);
                *m_next++ = QChar(QChar::ReplacementCharacter);
            }
            plain = i + 1;
        }
        Copy(data + plain, size - plain);
    }

    QString Take()
    {
        m_text.resize(static_cast<int>(m_next - m_text.constData()));
        return std::move(m_text);
    }

private:
    void Copy(const QChar* from, int count)
    {
        Room(count);
        std::memcpy(static_cast<void*>(m_next), from, static_cast<size_t>(count) * sizeof(QChar));
        m_next += count;
    }

    void Room(int count)
    {
        if (m_end - m_next >= count)
            return;
        const int used = static_cast<int>(m_next - m_text.constData());
        m_text.resize(std::max<qsizetype>(2 * m_text.size(), used + count));
        m_next = m_text.data() + used;
        m_end = m_text.data() + m_text.size();
    }

    QString m_text;
    QChar* m_next;
    QChar* m_end;
};

// The local time of `ms` as QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime) gives it, with
// fewer time-zone look-ups (each one is a stat of the zone file): the C library's local time,
// handed to Qt once.
QDateTime LocalTimeAt(qint64 ms)
{
    ::tzset(); // as Qt does before each conversion, so a zone changed meanwhile is seen
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm local;
    if (ms >= 0 && ::localtime_r(&seconds, &local)) {
        const QDateTime time(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                             QTime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms % 1000)),
                             Qt::LocalTime);
        // In the hour that repeats when clocks go back, the wall time alone is ambiguous.
        if (time.isValid() && time.isDaylightTime() == (local.tm_isdst > 0))
            return time;
    }
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

} // namespace

TraceableEvent::TraceableEvent(const QString& name)
    : m_name(name)
    , m_msecsSinceEpoch(QDateTime::currentMSecsSinceEpoch())
{
    // What QDateTime::currentDateTime() makes, without converting it back for the stamp.
    m_dateTime = LocalTimeAt(m_msecsSinceEpoch);
}

TraceableEvent::TraceableEvent(const QString& name, const QDateTime& dateTime)
    : m_name(name)
    , m_dateTime(dateTime)
    , m_msecsSinceEpoch(dateTime.toMSecsSinceEpoch())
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
    // The text QXmlStreamWriter makes with auto-formatting and an indent of 4: a line feed
    // before each element, the parameters one level in, empty elements closed with "/>".
    int expected = 32 + m_name.size();
    for (auto it = m_parameters.cbegin(); it != m_parameters.cend(); ++it)
        expected += 48 + it.key().size() + it.value().size();
    XmlText xml(expected);
    const auto attribute = [&xml](const char* name) {
        xml.Latin1(" ");
        xml.Latin1(name);
        xml.Latin1("=\"");
    };
    xml.Latin1("\n<");
    xml.Latin1(EventXml::Event);
    attribute(EventXml::Name);
    xml.Value(m_name);
    if (m_parameters.isEmpty()) {
        xml.Latin1("\"/>");
        return xml.Take();
    }
    xml.Latin1("\">");
    for (auto it = m_parameters.cbegin(); it != m_parameters.cend(); ++it) {
        xml.Latin1("\n    <");
        xml.Latin1(EventXml::Param);
        attribute(EventXml::Name);
        xml.Value(it.key());
        xml.Latin1("\"");
        attribute(EventXml::Type);
        xml.Latin1(IsNumeric(it.value()) ? EventXml::Numeric : EventXml::Text);
        xml.Latin1("\"");
        attribute(EventXml::Value);
        xml.Value(it.value());
        xml.Latin1("\"/>");
    }
    xml.Latin1("\n</");
    xml.Latin1(EventXml::Event);
    xml.Latin1(">");
    return xml.Take();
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
