#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>

namespace Norvex::Collector {

// One accepted connection as the library's request reader sees it. The socket is used
// without blocking: every read and write waits at most its timeout, as the library's own
// stream does, and while a request head is expected no read waits past the head's deadline,
// however often a byte trickles in. With a TLS session, bytes go through it.
class ConnectionStream : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    ConnectionStream(socket_t socket, SSL* tls, std::chrono::milliseconds readTimeout,
                     std::chrono::milliseconds writeTimeout);

    // The TLS handshake, complete by `deadline`; true at once without TLS.
    bool Handshake(Clock::time_point deadline);
    // Waits until the next request has something to read, or the peer closed, until `until`.
    bool AwaitRequest(Clock::time_point until);
    // Reads fail once `deadline` has passed, until HeadRead().
    void ExpectHead(Clock::time_point deadline);
    void HeadRead() { m_headExpected = false; }
    // True once a read or the handshake failed because its deadline passed.
    bool Late() const { return m_late; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return m_socket; }

private:
    // True when the socket is ready for `events` before `until`.
    bool Wait(short events, Clock::time_point until) const;
    // What a TLS call that did not finish waits for; 0 when it failed for good.
    short TlsWants(int result) const;
    // Reads into the buffer; the library reads a head byte by byte.
    ssize_t Fill();
    bool Buffered() const;

    const socket_t m_socket;
    SSL* const m_tls;
    const std::chrono::milliseconds m_readTimeout;
    const std::chrono::milliseconds m_writeTimeout;
    bool m_headExpected = false;
    Clock::time_point m_headDeadline;
    bool m_late = false;
    char m_buffer[16 * 1024];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

} // namespace Norvex::Collector
