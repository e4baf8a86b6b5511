/*
 * Posts requests over one blocking socket that is kept between calls and replaced when it fails or
 * the server ends it. Post opens the connection on demand, sends the prepared request, then reads
 * the answer through m_buffer. A negative m_fd means there is no connection, and the methods rely
 * on that to decide when to connect or close.
 */
#include "bench/FloorClient.h"

#include "bench/HttpAnswer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Norvex::Bench {

FloorClient::FloorClient(std::string host, int port)
    : m_host(std::move(host))
    , m_port(port)
{
}

FloorClient::~FloorClient()
{
    Disconnect();
}

bool FloorClient::Connect()
{
    m_fd = ConnectWithoutDelay(m_host, m_port);
    if (m_fd < 0)
        return false;
    ++m_connections;
    // Bytes left from the previous connection would otherwise be taken for the start of the next
    // answer.
    m_buffer.clear();
    return true;
}

void FloorClient::Disconnect()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool FloorClient::SendAll(const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // send() may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool FloorClient::ReadAnswer(int& status, bool& keepAlive)
{
    char chunk[16384];
    // Appends what the socket has next; false once the connection ended or failed.
    const auto receive = [&] {
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero is the peer's orderly close, so it ends the answer just as an error does.
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
    };
    return ReadHttpAnswer(m_buffer, receive, status, keepAlive);
}

bool FloorClient::Post(const std::string& target, const QByteArray& body, const std::string& headers)
{
    if (m_fd < 0 && !Connect())
        return false;
    const std::string request = PostRequest(m_host, m_port, target, body, headers);

    int status = 0;
    bool keepAlive = false;
    // A kept connection may have been closed by the server meanwhile: one fresh try.
    for (int attempt = 0;; ++attempt) {
        if (SendAll(request) && ReadAnswer(status, keepAlive))
            break;
        Disconnect();
        if (attempt > 0 || !Connect())
            return false;
    }
    if (!keepAlive)
        Disconnect();
    // A complete answer with another status, such as 404, returns false without a retry and leaves
    // a kept connection open.
    return status >= 200 && status < 300;
}

} // namespace Norvex::Bench
