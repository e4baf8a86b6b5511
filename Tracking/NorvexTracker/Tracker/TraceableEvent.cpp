#include "Tracking/NorvexTracker/Tracker/TraceableEvent.h"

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

// The document text goes into one buffer that grows as needed: this runs for every stored
// event, and appending piece by piece (or Qt's stream writer) costs as much as the file
// operations around it. Written once for both encodings: UTF-16 for ToXml, UTF-8 for what is
// stored and sent, so that the bytes of the two always agree.
class Utf16Out
{
public:
    using Text = QString;
    using Unit = QChar;
    static constexpr int MaxUnitsPerChar = 1;
    static Text Make(int size) { return Text(size, Qt::Uninitialized); }
    static Unit* Data(Text& text) { return text.data(); }

    static Unit* Ascii(Unit* to, const char* from, int count)
    {
        for (int i = 0; i < count; ++i)
            to[i] = QLatin1Char(from[i]);
        return to + count;
    }
    // A run that holds no lone surrogate.
    static Unit* Run(Unit* to, const QChar* from, int count)
    {
        std::memcpy(static_cast<void*>(to), from, static_cast<size_t>(count) * sizeof(QChar));
        return to + count;
    }
    static Unit* Replacement(Unit* to)
    {
        *to = QChar(QChar::ReplacementCharacter);
        return to + 1;
    }
};

class Utf8Out
{
public:
    using Text = QByteArray;
    using Unit = char;
    // Three bytes at most for one UTF-16 unit; a pair of them takes four.
    static constexpr int MaxUnitsPerChar = 3;
    static Text Make(int size) { return Text(size, Qt::Uninitialized); }
    static Unit* Data(Text& text) { return text.data(); }

    static Unit* Ascii(Unit* to, const char* from, int count)
    {
        std::memcpy(to, from, static_cast<size_t>(count));
        return to + count;
    }
    static Unit* Run(Unit* to, const QChar* from, int count)
    {
        for (int i = 0; i < count; ++i) {
            const char32_t c = from[i].unicode();
            if (c < 0x80) {
                *to++ = static_cast<char>(c);
            } else if (c < 0x800) {
                *to++ = static_cast<char>(0xC0 | (c >> 6));
                *to++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (QChar::isHighSurrogate(c)) {
                const char32_t code = QChar::surrogateToUcs4(static_cast<char16_t>(c), from[++i].unicode());
                *to++ = static_cast<char>(0xF0 | (code >> 18));
                *to++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                *to++ = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                *to++ = static_cast<char>(0xE0 | (c >> 12));
                *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *to++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return to;
    }
    static Unit* Replacement(Unit* to) { return Ascii(to, "\xEF\xBF\xBD", 3); }
};

template <typename Out>
class XmlText
{
public:
    using Unit = typename Out::Unit;

    explicit XmlText(int expected)
        : m_text(Out::Make(expected))
        , m_next(Out::Data(m_text))
        , m_end(m_next + m_text.size())
    {
    }

    template <size_t N>
    void Ascii(const char (&text)[N])
    {
        Ascii(text, static_cast<int>(N - 1));
    }

    void Ascii(const char* text, int length)
    {
        Room(length);
        m_next = Out::Ascii(m_next, text, length);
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
            Run(data + plain, i - plain);
            if (escape) {
                Ascii(escape, static_cast<int>(std::strlen(escape)));
            } else {
                Room(Out::MaxUnitsPerChar);
                m_next = Out::Replacement(m_next);
            }
            plain = i + 1;
        }
        Run(data + plain, size - plain);
    }

    typename Out::Text Take()
    {
        m_text.resize(static_cast<int>(m_next - Out::Data(m_text)));
        return std::move(m_text);
    }

private:
    void Run(const QChar* from, int count)
    {
        Room(count * Out::MaxUnitsPerChar);
        m_next = Out::Run(m_next, from, count);
    }

    void Room(int count)
    {
        if (m_end - m_next >= count)
            return;
        const int used = static_cast<int>(m_next - Out::Data(m_text));
        m_text.resize(std::max(2 * static_cast<int>(m_text.size()), used + count));
        m_next = Out::Data(m_text) + used;
        m_end = m_next - used + m_text.size();
    }

    typename Out::Text m_text;
    Unit* m_next;
    Unit* m_end;
};

// The text QXmlStreamWriter makes with auto-formatting and an indent of 4: a line feed
// before each element, the parameters one level in, empty elements closed with "/>".
template <typename Out>
typename Out::Text WriteDocument(const QString& name, const QMap<QString, QString>& parameters)
{
    // ASCII text is the usual case, so one unit per character is enough to start with.
    int expected = 32 + name.size();
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        expected += 48 + it.key().size() + it.value().size();
    XmlText<Out> xml(expected);
    // Whole pieces of markup at a time; the names are those of EventXml.
    static_assert(sizeof EventXml::Event == 6 && sizeof EventXml::Param == 6 && sizeof EventXml::Name == 5);
    xml.Ascii("\n<event name=\"");
    xml.Value(name);
    if (parameters.isEmpty()) {
        xml.Ascii("\"/>");
        return xml.Take();
    }
    xml.Ascii("\">");
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        xml.Ascii("\n    <param name=\"");
        xml.Value(it.key());
        if (TraceableEvent::IsNumeric(it.value()))
            xml.Ascii("\" type=\"numeric\" value=\"");
        else
            xml.Ascii("\" type=\"text\" value=\"");
        xml.Value(it.value());
        xml.Ascii("\"/>");
    }
    xml.Ascii("\n</event>");
    return xml.Take();
}

} // namespace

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
    return WriteDocument<Utf16Out>(m_name, m_parameters);
}

QByteArray TraceableEvent::ToUtf8Xml() const
{
    return WriteDocument<Utf8Out>(m_name, m_parameters);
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
