#pragma once

#include <string>

namespace Norvex::Collector {

// Text from anyone (a request's path or key, the names of stored events) made safe to write to
// a log or a terminal: every control character, C0 and DEL as well as the C1 range a terminal
// may take for the start of an escape sequence, becomes '?', so that no such text can end a
// line, forge the next one, or move and recolour what a terminal shows.
class PrintableText
{
public:
    // `text` as UTF-8 with its control characters replaced; `also` names more ASCII
    // characters to replace, such as the quote the text is shown within.
    static std::string Of(const std::string& text, const char* also = "");
};

} // namespace Norvex::Collector
