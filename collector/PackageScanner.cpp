#include "collector/PackageScanner.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace Norvex::Collector {

namespace {

constexpr char Declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Names without colons or anything beyond ASCII: namespaces and the rarer name characters
// are left to the general reader.
bool IsNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNameChar(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The characters a reference may name here: those of XML without the controls from 0x7f to
// 0x9f, which are left to the general reader to judge.
bool IsTakenCharacter(char32_t c)
{
    return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xd7ff)
           || (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

struct Attribute
{
    const char* name = nullptr;
    std::size_t nameSize = 0;
    // The value as it stands in the body, between its quotes, and what it says once its
    // references are replaced (empty when it has none).
    std::string_view raw;
    bool referenced = false;
    std::string decoded;

    std::string_view Said() const { return referenced ? std::string_view(decoded) : raw; }
    QString Text() const
    {
        const std::string_view text = Said();
        return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    }
};

// A text of the event before, with the bytes it was read from: the events of a package are
// mostly alike (the same parameters in the same order, most with the same values), and a
// text read from the same bytes is shared instead of made again.
struct Known
{
    std::string_view raw;
    QString text;
};

class Scanner
{
public:
    Scanner(const char* begin, const char* end) : m_at(begin), m_end(end) {}

    bool Package(Norvex::Collector::Package& package)
    {
        if (!Skip(Declaration))
            return false;
        SkipSpace();
        if (!Skip("<") || !Name("package") || !Attributes() || !Skip(">"))
            return false;
        const Attribute* tracker = Find("tracker");
        if (!tracker)
            return false;
        package.tracker = tracker->Text();
        const char* contentStart = m_at;
        for (;;) {
            SkipSpace();
            if (Skip("</")) {
                const char* contentEnd = m_at - 2;
                if (!Name("package"))
                    return false;
                SkipSpace();
                if (!Skip(">"))
                    return false;
                SkipSpace();
                package.documentsBytes = contentEnd - contentStart;
                return m_at == m_end && !package.events.empty();
            }
            if (!Skip("<") || !Name("event") || !Event(package))
                return false;
        }
    }

private:
    // After "<event": its attributes, its parameters and its end.
    bool Event(Norvex::Collector::Package& package)
    {
        if (!Attributes())
            return false;
        const Attribute* name = Find("name");
        if (!name)
            return false;
        package.events.push_back(PackageEvent{Shared(m_eventName, *name), {}});
        // The parameters of the event before, by position, become those of this one, which
        // likely has as many.
        m_known.swap(m_knownBefore);
        m_known.clear();
        package.events.back().params.reserve(m_knownBefore.size());
        if (Skip("/>"))
            return true;
        if (!Skip(">"))
            return false;
        for (;;) {
            SkipSpace();
            if (Skip("</"))
                return Name("event") && (SkipSpace(), Skip(">"));
            if (!Skip("<") || !Name("param") || !Attributes())
                return false;
            const Attribute* paramName = Find("name");
            const Attribute* type = Find("type");
            const Attribute* value = Find("value");
            if (!paramName || !type || !value || (type->Said() != "numeric" && type->Said() != "text"))
                return false;
            const std::size_t at = m_known.size();
            m_known.emplace_back();
            std::array<Known, 3>& known = m_known.back();
            if (at < m_knownBefore.size())
                known = std::move(m_knownBefore[at]);
            package.events.back().params.push_back(
                PackageParam{Shared(known[0], *paramName), Shared(known[1], *type), Shared(known[2], *value)});
            if (Skip("/>"))
                continue;
            if (!Skip(">"))
                return false;
            SkipSpace();
            if (!Skip("</") || !Name("param"))
                return false;
            SkipSpace();
            if (!Skip(">"))
                return false;
        }
    }

    // The attributes of a start tag, up to what closes it (left for the caller).
    bool Attributes()
    {
        m_attributes.clear();
        for (;;) {
            const char* before = m_at;
            SkipSpace();
            if (m_at == m_end)
                return false;
            if (*m_at == '>' || *m_at == '/')
                return true;
            if (m_at == before)
                return false; // attributes are set apart by whitespace
            Attribute attribute;
            attribute.name = m_at;
            if (!IsNameStart(*m_at))
                return false;
            while (m_at != m_end && IsNameChar(*m_at))
                ++m_at;
            attribute.nameSize = static_cast<std::size_t>(m_at - attribute.name);
            // Names beginning with "xml" are the namespaces' and the reader's own.
            if (attribute.nameSize >= 3 && (qstrnicmp(attribute.name, "xml", 3) == 0))
                return false;
            for (const Attribute& other : m_attributes) {
                if (other.nameSize == attribute.nameSize && std::memcmp(other.name, attribute.name, attribute.nameSize) == 0)
                    return false;
            }
            SkipSpace();
            if (!Skip("="))
                return false;
            SkipSpace();
            if (m_at == m_end || (*m_at != '"' && *m_at != '\''))
                return false;
            const char quote = *m_at++;
            if (!Value(quote, attribute))
                return false;
            m_attributes.push_back(std::move(attribute));
        }
    }

    // An attribute's value after its opening quote, up to and with the closing one. Raw
    // whitespace other than spaces would be normalised by the XML rules; such values, and
    // every character a general reader might judge otherwise, are left to it.
    bool Value(char quote, Attribute& attribute)
    {
        m_buffer.clear();
        const char* const start = m_at;
        const char* run = m_at;
        // Qt's UTF-8 decoding drops a byte-order mark at the start of a text, which the
        // general reader keeps: such a value is left to it.
        if (m_end - m_at >= 3 && static_cast<unsigned char>(m_at[0]) == 0xef && static_cast<unsigned char>(m_at[1]) == 0xbb
            && static_cast<unsigned char>(m_at[2]) == 0xbf)
            return false;
        while (m_at != m_end && *m_at != quote) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '<' || c < 0x20 || c == 0x7f)
                return false;
            if (c == 0xc2 && m_at + 1 != m_end && static_cast<unsigned char>(m_at[1]) < 0xa0)
                return false; // U+0080 to U+009F
            if (c == 0xef && m_end - m_at >= 3 && static_cast<unsigned char>(m_at[1]) == 0xbf
                && static_cast<unsigned char>(m_at[2]) >= 0xbe)
                return false; // U+FFFE, U+FFFF
            if (c == '&') {
                m_buffer.append(run, static_cast<std::size_t>(m_at - run));
                ++m_at;
                if (!Reference())
                    return false;
                run = m_at;
                continue;
            }
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        attribute.raw = std::string_view(start, static_cast<std::size_t>(m_at - start));
        attribute.referenced = run != start;
        if (attribute.referenced) {
            m_buffer.append(run, static_cast<std::size_t>(m_at - run));
            attribute.decoded = m_buffer;
        }
        ++m_at;
        return true;
    }

    // The text of `attribute`, shared with `known` when both were read from the same bytes;
    // `known` then holds it.
    static const QString& Shared(Known& known, const Attribute& attribute)
    {
        if (known.text.isNull() || known.raw != attribute.raw) {
            known.raw = attribute.raw;
            known.text = attribute.Text();
        }
        return known.text;
    }

    // A reference after its "&", up to and with its ";".
    bool Reference()
    {
        static const struct
        {
            const char* name;
            char character;
        } Predefined[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
        for (const auto& entity : Predefined) {
            if (Skip(entity.name)) {
                m_buffer += entity.character;
                return true;
            }
        }
        if (!Skip("#"))
            return false;
        const bool hex = Skip("x");
        char32_t code = 0;
        int digits = 0;
        for (; m_at != m_end && *m_at != ';'; ++m_at, ++digits) {
            const char c = *m_at;
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            if (digits >= 7)
                return false; // beyond every character, or leading zeros the reader may judge
            code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
        }
        if (digits == 0 || !Skip(";") || !IsTakenCharacter(code))
            return false;
        AppendUtf8(m_buffer, code);
        return true;
    }

    const Attribute* Find(const char* name) const
    {
        const std::size_t size = std::strlen(name);
        for (const Attribute& attribute : m_attributes) {
            if (attribute.nameSize == size && std::memcmp(attribute.name, name, size) == 0)
                return &attribute;
        }
        return nullptr;
    }

    // The element name `name`, followed by something that ends a name.
    bool Name(const char* name)
    {
        const std::size_t size = std::strlen(name);
        if (static_cast<std::size_t>(m_end - m_at) <= size || std::memcmp(m_at, name, size) != 0
            || IsNameChar(m_at[size]) || m_at[size] == ':')
            return false;
        m_at += size;
        return true;
    }

    bool Skip(const char* literal)
    {
        const std::size_t size = std::strlen(literal);
        if (static_cast<std::size_t>(m_end - m_at) < size || std::memcmp(m_at, literal, size) != 0)
            return false;
        m_at += size;
        return true;
    }

    void SkipSpace()
    {
        while (m_at != m_end && IsSpace(*m_at))
            ++m_at;
    }

    const char* m_at;
    const char* m_end;
    std::vector<Attribute> m_attributes;
    std::string m_buffer;
    Known m_eventName;
    // The texts of the parameters (name, type, value) of this event and the one before.
    std::vector<std::array<Known, 3>> m_known;
    std::vector<std::array<Known, 3>> m_knownBefore;
};

} // namespace

bool PackageScanner::Scan(const QByteArray& body, Package& package)
{
    Scanner scanner(body.constData(), body.constData() + body.size());
    Package scanned;
    if (!scanner.Package(scanned))
        return false;
    package = std::move(scanned);
    return true;
}

} // namespace Norvex::Collector
