#include "Tracking/NorvexTracker/Tracker/EventXmlWriter_p.h"

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Norvex::Tracking {

namespace {

bool IsXmlCharacter(char16_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xFFFD);
}

// Which escape (see EscapeLess and on) an attribute value needs instead of the character;
// -1 when it stands as is.
int AttributeEscape(char16_t c)
{
    switch (c) {
    case '<':
        return 0;
    case '>':
        return 1;
    case '&':
        return 2;
    case '"':
        return 3;
    case '\t':
        return 4;
    case '\n':
        return 5;
    case '\r':
        return 6;
    default:
        return -1;
    }
}

// The characters below 0x40 that are escaped or replaced in an attribute value.
constexpr bool NeedsCareBelow40(char16_t c)
{
    return c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"';
}

struct CareTable
{
    constexpr CareTable()
        : below40{}
    {
        for (char16_t c = 0; c < 0x40; ++c)
            below40[c] = NeedsCareBelow40(c);
    }
    bool below40[0x40];
    constexpr bool operator[](char16_t c) const { return below40[c]; }
};
constexpr CareTable NeedsCare;

// A piece of markup in both encodings, made at compile time, so writing it is one copy.
template <size_t N>
struct Markup
{
    static constexpr int Length = static_cast<int>(N - 1);
    constexpr Markup(const char (&text)[N])
        : narrow{}
        , wide{}
    {
        for (size_t i = 0; i < N; ++i) {
            narrow[i] = text[i];
            wide[i] = static_cast<char16_t>(text[i]);
        }
    }
    char narrow[N];
    char16_t wide[N];
};

// The markup of a document; the names in it are those of EventXml.
constexpr Markup EventStart("\n<event name=\"");
constexpr Markup EmptyEventEnd("\"/>");
constexpr Markup EventNameEnd("\">");
constexpr Markup ParamStart("\n    <param name=\"");
constexpr Markup NumericValue("\" type=\"numeric\" value=\"");
constexpr Markup TextValue("\" type=\"text\" value=\"");
constexpr Markup ParamEnd("\"/>");
constexpr Markup EventEnd("\n</event>");
// The escapes, in the order of AttributeEscape.
constexpr Markup EscapeLess("&lt;");
constexpr Markup EscapeGreater("&gt;");
constexpr Markup EscapeAmpersand("&amp;");
constexpr Markup EscapeQuote("&quot;");
constexpr Markup EscapeTab("&#9;");
constexpr Markup EscapeLineFeed("&#10;");
constexpr Markup EscapeReturn("&#13;");

// The two encodings the writer can put the text in: UTF-16 for ToXml, UTF-8 for what is stored
// and sent.
class Utf16Out
{
public:
    using Text = QString;
    using Unit = QChar;
    static constexpr int MaxUnitsPerChar = 1;
    static Text Make(int size) { return Text(size, Qt::Uninitialized); }
    static Unit* Data(Text& text) { return text.data(); }

    template <size_t N>
    static Unit* Put(Unit* to, const Markup<N>& markup)
    {
        std::memcpy(static_cast<void*>(to), markup.wide, sizeof markup.wide - sizeof(char16_t));
        return to + markup.Length;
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

    template <size_t N>
    static Unit* Put(Unit* to, const Markup<N>& markup)
    {
        std::memcpy(to, markup.narrow, N - 1);
        return to + markup.Length;
    }
    static Unit* Run(Unit* to, const QChar* from, int count)
    {
        for (int i = 0; i < count; ++i) {
            // Mostly ASCII: eight or four characters at a time while they are.
#if defined(__SSE2__)
            while (i + 8 <= count) {
                const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
                const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF)
                    break;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
                to += 8;
                i += 8;
            }
#endif
            while (i + 4 <= count) {
                std::uint64_t four;
                std::memcpy(&four, from + i, sizeof four);
                if (four & 0xFF80FF80FF80FF80u)
                    break;
                to[0] = static_cast<char>(four);
                to[1] = static_cast<char>(four >> 16);
                to[2] = static_cast<char>(four >> 32);
                to[3] = static_cast<char>(four >> 48);
                to += 4;
                i += 4;
            }
            if (i == count)
                break;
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
    static Unit* Replacement(Unit* to)
    {
        to[0] = '\xEF';
        to[1] = '\xBF';
        to[2] = '\xBD';
        return to + 3;
    }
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
    void Put(const Markup<N>& markup)
    {
        Room(markup.Length);
        m_next = Out::Put(m_next, markup);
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
        for (int i = 0; i < size;) {
            // Whole blocks of plain text first, then at least a block's worth one by one, so
            // text full of characters to look at closely is not tried block-wise each time.
            i = SkipPlain(data, i, size);
            for (const int stop = std::min(size, i + 8); i < stop; ++i) {
                const char16_t c = data[i].unicode();
                // Markup and control characters are all below 0x40, surrogates and
                // non-characters above 0xD7FF.
                if (c >= 0x40 ? c < 0xD800 : !NeedsCare[c])
                    continue;
                const int escape = AttributeEscape(c);
                if (escape < 0 && IsXmlCharacter(c) && !QChar::isSurrogate(c))
                    continue;
                if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
                    ++i;
                    continue;
                }
                Run(data + plain, i - plain);
                if (escape >= 0) {
                    PutEscape(escape);
                } else {
                    Room(Out::MaxUnitsPerChar);
                    m_next = Out::Replacement(m_next);
                }
                plain = i + 1;
            }
        }
        Run(data + plain, size - plain);
    }

    typename Out::Text Take()
    {
        m_text.resize(static_cast<int>(m_next - Out::Data(m_text)));
        return std::move(m_text);
    }

private:
    // The index of the first character from `i` on that may need care, found eight at a time:
    // none of them a control character, markup or at 0x8000 and above (where surrogates and
    // non-characters are; other text from there on is looked at one by one).
    static int SkipPlain(const QChar* data, int i, int size)
    {
#if defined(__SSE2__)
        // Compared as signed: 0x8000 and above count as below 0x20.
        const __m128i controls = _mm_set1_epi16(0x20);
        const __m128i quote = _mm_set1_epi16('"');
        const __m128i ampersand = _mm_set1_epi16('&');
        const __m128i less = _mm_set1_epi16('<');
        const __m128i greater = _mm_set1_epi16('>');
        for (; i + 8 <= size; i += 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i care = _mm_or_si128(
                _mm_or_si128(_mm_cmplt_epi16(units, controls), _mm_cmpeq_epi16(units, quote)),
                _mm_or_si128(_mm_cmpeq_epi16(units, ampersand),
                             _mm_or_si128(_mm_cmpeq_epi16(units, less), _mm_cmpeq_epi16(units, greater))));
            if (_mm_movemask_epi8(care) != 0)
                break;
        }
#else
        static_cast<void>(data);
        static_cast<void>(size);
#endif
        return i;
    }

    void PutEscape(int which)
    {
        switch (which) {
        case 0:
            return Put(EscapeLess);
        case 1:
            return Put(EscapeGreater);
        case 2:
            return Put(EscapeAmpersand);
        case 3:
            return Put(EscapeQuote);
        case 4:
            return Put(EscapeTab);
        case 5:
            return Put(EscapeLineFeed);
        default:
            return Put(EscapeReturn);
        }
    }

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
    // ASCII text is the usual case, so one unit per character is enough to start with; a run
    // of text asks for room for its longest encoding, which the longest text must find.
    int expected = 32 + name.size();
    int longest = name.size();
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        expected += 48 + it.key().size() + it.value().size();
        longest = std::max({longest, static_cast<int>(it.key().size()), static_cast<int>(it.value().size())});
    }
    expected += (Out::MaxUnitsPerChar - 1) * longest;
    XmlText<Out> xml(expected);
    xml.Put(EventStart);
    xml.Value(name);
    if (parameters.isEmpty()) {
        xml.Put(EmptyEventEnd);
        return xml.Take();
    }
    xml.Put(EventNameEnd);
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        xml.Put(ParamStart);
        xml.Value(it.key());
        if (TraceableEvent::IsNumeric(it.value()))
            xml.Put(NumericValue);
        else
            xml.Put(TextValue);
        xml.Value(it.value());
        xml.Put(ParamEnd);
    }
    xml.Put(EventEnd);
    return xml.Take();
}

} // namespace

QString EventXmlWriter::Utf16(const QString& name, const QMap<QString, QString>& parameters)
{
    return WriteDocument<Utf16Out>(name, parameters);
}

QByteArray EventXmlWriter::Utf8(const QString& name, const QMap<QString, QString>& parameters)
{
    return WriteDocument<Utf8Out>(name, parameters);
}

} // namespace Norvex::Tracking
