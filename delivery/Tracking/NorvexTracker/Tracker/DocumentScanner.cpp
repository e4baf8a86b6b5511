#include "Tracking/NorvexTracker/Tracker/DocumentScanner_p.h"

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <string_view>

namespace Norvex::Tracking {

namespace {

// The writer's markup (see EventXmlWriter), as UTF-16.
constexpr std::u16string_view EventStart = u"\n<event name=\"";
constexpr std::u16string_view EmptyEventEnd = u"\"/>";
constexpr std::u16string_view EventNameEnd = u"\">";
constexpr std::u16string_view ParamStart = u"\n    <param name=\"";
constexpr std::u16string_view NumericValue = u"\" type=\"numeric\" value=\"";
constexpr std::u16string_view TextValue = u"\" type=\"text\" value=\"";
constexpr std::u16string_view ParamEnd = u"\"/>";
constexpr std::u16string_view EventEnd = u"\n</event>";

struct Escape
{
    std::u16string_view text;
    char16_t character;
};

// Exactly the escapes the writer uses; any other reference is left to the general reader.
constexpr Escape Escapes[] = {
    {u"&lt;", u'<'},  {u"&gt;", u'>'},   {u"&amp;", u'&'},  {u"&quot;", u'"'},
    {u"&#9;", u'\t'}, {u"&#10;", u'\n'}, {u"&#13;", u'\r'},
};

// A character the writer leaves as it is and that the XML reader surely takes as it is. Markup
// and control characters the writer escapes or replaces. DEL, the C1 controls and the
// non-characters (but U+FFFE and U+FFFF, which it replaces) it keeps; how the reader takes
// those is not relied on: documents with them are rare, and go the general way.
bool IsPlain(char16_t c)
{
    if (c < 0x80)
        return c >= 0x20 && c != 0x7F && c != '"' && c != '&' && c != '<' && c != '>';
    if (c < 0xA0)
        return false;
    if (c < 0xD800)
        return true;
    return c >= 0xE000 && !(c >= 0xFDD0 && c <= 0xFDEF) && c != 0xFFFE && c != 0xFFFF;
}

class Scan
{
public:
    explicit Scan(const QString& text)
        : m_text(reinterpret_cast<const char16_t*>(text.constData()), static_cast<size_t>(text.size()))
    {
    }

    bool Skip(std::u16string_view markup)
    {
        if (m_text.compare(m_at, markup.size(), markup) != 0)
            return false;
        m_at += markup.size();
        return true;
    }

    bool AtEnd() const { return m_at == m_text.size(); }

    // An attribute value up to its closing quote, which is not taken: `view` is the value as
    // the reader gives it, a view of the document while there is no escape, else of `unescaped`.
    bool Value(QString& unescaped, std::u16string_view& view)
    {
        const size_t start = m_at;
        size_t run = m_at; // the plain run not yet copied into `unescaped`
        bool escaped = false;
        while (m_at < m_text.size()) {
            const char16_t c = m_text[m_at];
            if (IsPlain(c)) {
                ++m_at;
            } else if (c == u'"') {
                break;
            } else if (c == u'&') {
                if (!escaped)
                    unescaped.clear();
                escaped = true;
                Append(unescaped, run);
                if (!Unescape(unescaped))
                    return false;
                run = m_at;
            } else if (QChar::isHighSurrogate(c) && m_at + 1 < m_text.size()
                       && QChar::isLowSurrogate(m_text[m_at + 1])
                       // non-characters of the other planes, like those of the first
                       && (QChar::surrogateToUcs4(c, m_text[m_at + 1]) & 0xFFFE) != 0xFFFE) {
                m_at += 2;
            } else {
                return false;
            }
        }
        if (AtEnd())
            return false;
        if (!escaped) {
            view = m_text.substr(start, m_at - start);
            return true;
        }
        Append(unescaped, run);
        view = std::u16string_view(reinterpret_cast<const char16_t*>(unescaped.constData()),
                                   static_cast<size_t>(unescaped.size()));
        return true;
    }

private:
    void Append(QString& to, size_t from) const
    {
        to.append(reinterpret_cast<const QChar*>(m_text.data() + from), static_cast<int>(m_at - from));
    }

    bool Unescape(QString& value)
    {
        for (const Escape& escape : Escapes) {
            if (m_text.compare(m_at, escape.text.size(), escape.text) == 0) {
                value.append(QChar(escape.character));
                m_at += escape.text.size();
                return true;
            }
        }
        return false;
    }

    std::u16string_view m_text;
    size_t m_at = 0;
};

} // namespace

bool DocumentScanner::IsWritten(const QString& text)
{
    Scan scan(text);
    QString unescaped[2];
    std::u16string_view view;
    if (!scan.Skip(EventStart) || !scan.Value(unescaped[0], view))
        return false;
    if (scan.Skip(EmptyEventEnd))
        return scan.AtEnd();
    if (!scan.Skip(EventNameEnd))
        return false;
    // The keys in strictly ascending order, as the map the reader fills gives them back: each
    // kept for the next one's comparison while the other buffer takes that one.
    std::u16string_view previous;
    QString value;
    int count = 0;
    for (; scan.Skip(ParamStart); ++count) {
        std::u16string_view key;
        if (!scan.Value(unescaped[count % 2], key) || (count > 0 && !(previous < key)))
            return false;
        previous = key;
        bool numeric = false;
        if (scan.Skip(NumericValue))
            numeric = true;
        else if (!scan.Skip(TextValue))
            return false;
        std::u16string_view read;
        if (!scan.Value(value, read)
            || TraceableEvent::IsNumeric(QString::fromRawData(reinterpret_cast<const QChar*>(read.data()),
                                                              static_cast<int>(read.size())))
                   != numeric
            || !scan.Skip(ParamEnd))
            return false;
    }
    // An event without parameters is closed at once by the writer.
    return count > 0 && scan.Skip(EventEnd) && scan.AtEnd();
}

} // namespace Norvex::Tracking
