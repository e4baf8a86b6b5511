/*
 * Gives the HTTP library blocking-style reads and writes on a socket that is never allowed to
 * block for longer than a time limit. Handshake, Fill and write share one loop: try the call, and
 * when it reports that it would block, let Wait poll until a fixed point in time, with TlsWants
 * naming the event a TLS call needs. read hands out bytes from one buffer that Fill refills when
 * it is empty. ExpectHead caps the time limit of reads until HeadRead, and a wait that ends past
 * that cap sets m_late, which makes write refuse.
 */
#include "collector/ConnectionStream.h"

#include <openssl/err.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace Norvex::Collector {

namespace {

// The numeric host and port of a socket's address, as the library gives them.
void NameOf(const sockaddr_storage& address, socklen_t size, std::string& ip, int& port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV)
        != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

} // namespace

ConnectionStream::ConnectionStream(socket_t socket, SSL* tls, std::chrono::milliseconds readTimeout,
                                   std::chrono::milliseconds writeTimeout)
    : m_socket(socket), m_tls(tls), m_readTimeout(readTimeout), m_writeTimeout(writeTimeout)
{
}

bool ConnectionStream::Wait(short events, Clock::time_point until) const
{
    for (;;) {
        // Recomputed on each turn, so a wait interrupted by signals does not grow. Rounding up
        // matters: with 0.4 ms left, rounding down would give 0 and report the time as over too
        // early, while 1 lets poll sleep.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{m_socket, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // An error or hang-up on the socket counts as ready too; the read or write that follows
        // then reports it.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Has to follow the failed call directly, on the same thread, since SSL_get_error also looks at
// that thread's error queue. A TLS read can need POLLOUT and a write POLLIN, so callers poll for
// what this returns.
short ConnectionStream::TlsWants(int result) const
{
    switch (SSL_get_error(m_tls, result)) {
    case SSL_ERROR_WANT_READ:
        return POLLIN;
    case SSL_ERROR_WANT_WRITE:
        return POLLOUT;
    default:
        return 0;
    }
}

bool ConnectionStream::Handshake(Clock::time_point deadline)
{
    if (!m_tls)
        return true;
    for (;;) {
        // The thread's error queue may still hold a failure of its previous connection.
        ERR_clear_error();
        const int result = SSL_accept(m_tls);
        if (result == 1)
            return true;
        const short wants = TlsWants(result);
        if (!wants)
            return false;
        if (!Wait(wants, deadline)) {
            // Wait also returns false when poll itself fails, so the clock decides whether this
            // was lateness.
            m_late = Clock::now() >= deadline;
            return false;
        }
    }
}

bool ConnectionStream::Buffered() const
{
    // poll sees the socket alone. Bytes already taken from it, into the buffer or the TLS session,
    // would otherwise leave a request that has arrived waiting for more traffic.
    return m_begin < m_end || (m_tls && SSL_pending(m_tls) > 0);
}

bool ConnectionStream::AwaitRequest(Clock::time_point until)
{
    return Buffered() || Wait(POLLIN, until);
}

void ConnectionStream::ExpectHead(Clock::time_point deadline)
{
    m_headExpected = true;
    m_headDeadline = deadline;
}

bool ConnectionStream::is_readable() const
{
    return Buffered() || Wait(POLLIN, Clock::now() + m_readTimeout);
}

bool ConnectionStream::is_writable() const
{
    return Wait(POLLOUT, Clock::now() + m_writeTimeout);
}

ssize_t ConnectionStream::Fill()
{
    auto until = Clock::now() + m_readTimeout;
    // The read timeout starts afresh with each Fill, but the head's deadline is a fixed moment:
    // with 5 s of timeout and 2 s left for the head, this read waits 2 s.
    if (m_headExpected)
        until = std::min(until, m_headDeadline);
    for (;;) {
        short wants = POLLIN;
        if (m_tls) {
            ERR_clear_error();
            const int n = SSL_read(m_tls, m_buffer, sizeof m_buffer);
            if (n > 0)
                return n;
            // The peer ended the TLS session in order; 0 is what recv gives for a closed
            // connection, so read reports both alike.
            if (SSL_get_error(m_tls, n) == SSL_ERROR_ZERO_RETURN)
                return 0;
            wants = TlsWants(n);
            if (!wants)
                return -1;
        } else {
            const ssize_t n = ::recv(m_socket, m_buffer, sizeof m_buffer, 0);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
        }
        if (!Wait(wants, until)) {
            // A body that stalls is not late: write can then still send an answer.
            m_late = m_headExpected && Clock::now() >= m_headDeadline;
            return -1;
        }
    }
}

ssize_t ConnectionStream::read(char* ptr, size_t size)
{
    if (m_begin == m_end) {
        const ssize_t n = Fill();
        if (n <= 0)
            return n;
        m_begin = 0;
        m_end = static_cast<std::size_t>(n);
    }
    // May return less than asked: with 100 bytes buffered and 1000 wanted, the caller gets 100 and
    // has to read again.
    const std::size_t taken = std::min(size, m_end - m_begin);
    std::memcpy(ptr, m_buffer + m_begin, taken);
    m_begin += taken;
    return static_cast<ssize_t>(taken);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size)
{
    // A connection past its head's deadline is only closed: the library would answer the
    // cut head as a malformed request.
    if (m_late)
        return -1;
    if (size == 0)
        return 0;
    const auto until = Clock::now() + m_writeTimeout;
    for (;;) {
        short wants = POLLOUT;
        if (m_tls) {
            ERR_clear_error();
            // SSL_write takes an int length, hence the cap. After a wait it must be repeated with
            // the same data, which holds here because ptr and size do not change inside the loop.
            const int n = SSL_write(m_tls, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
            if (n > 0)
                return n;
            wants = TlsWants(n);
            if (!wants)
                return -1;
        } else {
            // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which
            // by default ends the process.
            const ssize_t n = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return -1;
        }
        if (!Wait(wants, until))
            return -1;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        NameOf(address, size, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        NameOf(address, size, ip, port);
}

} // namespace Norvex::Collector
