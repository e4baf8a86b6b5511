#include "collector/JsonText.h"

#include <QByteArray>

namespace Norvex::Collector {

namespace {

bool NeedsEscape(unsigned c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

void AppendEscaped(std::string& out, unsigned char c)
{
    static const char Hex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += "\\u00";
        out += Hex[c >> 4];
        out += Hex[c & 0xf];
    }
}

} // namespace

void JsonText::AppendString(std::string& out, const QString& text)
{
    // Most texts are ASCII: written as they are, without a UTF-8 copy; any other goes the
    // long way, so that every text comes out as its UTF-8 would.
    const QChar* chars = text.constData();
    const auto size = static_cast<std::size_t>(text.size());
    std::size_t i = 0;
    while (i < size && chars[i].unicode() < 0x80)
        ++i;
    if (i < size) {
        const QByteArray utf8 = text.toUtf8();
        AppendString(out, utf8.constData(), static_cast<std::size_t>(utf8.size()));
        return;
    }
    out += '"';
    for (i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(chars[i].unicode());
        if (NeedsEscape(c))
            AppendEscaped(out, c);
        else
            out += static_cast<char>(c);
    }
    out += '"';
}

void JsonText::AppendString(std::string& out, const char* utf8, std::size_t size)
{
    out += '"';
    std::size_t run = 0; // bytes taken as they are, not yet appended
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (!NeedsEscape(c)) {
            ++run;
            continue;
        }
        out.append(utf8 + i - run, run);
        run = 0;
        AppendEscaped(out, c);
    }
    out.append(utf8 + size - run, run);
    out += '"';
}

} // namespace Norvex::Collector
