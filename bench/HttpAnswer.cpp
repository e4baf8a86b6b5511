/*
 * Builds a keep-alive POST as one string, opens the TCP socket it can go out on, and cuts answers
 * out of a byte buffer that the caller keeps between calls. The reader does no socket work itself:
 * it asks the callback for more bytes until the headers, then the body, are complete.
 */
#include "bench/HttpAnswer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Norvex::Bench {

namespace {

std::string Lower(std::string text)
{
    // Going through unsigned char matters: tolower is undefined for negative char values.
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
    // For "http/1.1 200 ok" the space is at 8, so parsing starts at 9 and gives 200. With no
    // space, npos + 1 wraps to 0 and the status becomes 0.
    status = std::atoi(head.c_str() + std::min<size_t>(head.find(' ') + 1, head.size()));
    size_t length = 0;
    // The leading line break ties the match to the start of a header line; the 17 below is this
    // pattern's length.
    const size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    keepAlive = head.find("\r\nconnection: close") == std::string::npos;

    const size_t total = headerEnd + 4 + length;
    while (buffer.size() < total) {
        if (!receive())
            return false;
    }
    // Bytes past this answer stay for the next call.
    buffer.erase(0, total);
    return true;
}

int ConnectWithoutDelay(const std::string& host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string PostRequest(const std::string& host, int port, const std::string& target, const QByteArray& body,
                        const std::string& headers)
{
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host + ':' + std::to_string(port)
        + "\r\nContent-Type: text/xml;charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: Keep-Alive\r\n" + headers + "\r\n";
    request.append(body.constData(), static_cast<size_t>(body.size()));
    return request;
}

} // namespace Norvex::Bench
