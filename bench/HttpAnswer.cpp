#include "bench/HttpAnswer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace Norvex::Bench {

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

bool ReadHttpAnswer(std::string& buffer, const std::function<bool()>& receive, int& status, bool& keepAlive)
{
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!receive())
            return false;
    }
    const std::string head = Lower(buffer.substr(0, headerEnd));
    status = std::atoi(head.c_str() + std::min<size_t>(head.find(' ') + 1, head.size()));
    size_t length = 0;
    const size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    keepAlive = head.find("\r\nconnection: close") == std::string::npos;

    const size_t total = headerEnd + 4 + length;
    while (buffer.size() < total) {
        if (!receive())
            return false;
    }
    buffer.erase(0, total);
    return true;
}

} // namespace Norvex::Bench
