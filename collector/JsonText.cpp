#include "collector/JsonText.h"

#include <QByteArray>

namespace Norvex::Collector {

void JsonText::AppendString(std::string& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    AppendString(out, utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

void JsonText::AppendString(std::string& out, const char* utf8, std::size_t size)
{
    static const char Hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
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
            if (c < 0x20) {
                out += "\\u00";
                out += Hex[c >> 4];
                out += Hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

} // namespace Norvex::Collector
