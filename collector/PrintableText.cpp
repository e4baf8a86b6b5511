/*
 * Copies the text byte by byte, putting a single '?' in place of each character to be hidden.
 */
#include "collector/PrintableText.h"

#include <cstring>

namespace Norvex::Collector {

std::string PrintableText::Of(const std::string& text, const char* also)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up are parts of longer characters and are not looked up in `also`.
        if (c < 0x20 || c == 0x7f || (c < 0x80 && *also && std::strchr(also, c))) {
            shown += '?';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0
                   && static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            shown += '?'; // U+0080 to U+009F, two bytes in UTF-8
            // Skips the second byte, so the pair becomes one '?'.
            ++i;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

} // namespace Norvex::Collector
