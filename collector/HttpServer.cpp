/*
 * Takes an accepted socket from admission to close on one thread. The constructor loads the TLS
 * context once, and each connection makes its own session from it. A connection then passes
 * admission, the address limit and the handshake before a keep-alive loop hands its requests to
 * the library. Counters and the log's timing are atomics because connections run on several
 * threads at once. The admission and log callbacks are read without a lock, so they must be set
 * before the server listens.
 */
#include "collector/HttpServer.h"

#include "collector/ConnectionStream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace Norvex::Collector {

namespace {

// Joins the library's split timeouts: 5 s and 250000 us give 5250 ms, and a remainder under 1000
// us is dropped.
std::chrono::milliseconds Span(time_t seconds, time_t microseconds)
{
    return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

} // namespace

HttpServer::HttpServer(Limits limits) : m_limits(std::move(limits)), m_addressLimit(m_limits.connectionsPerAddress)
{
    // With just one of the two paths set, setup goes on and fails on the empty path, leaving the
    // server invalid instead of quietly speaking plain HTTP.
    if (m_limits.tlsCertificate.empty() && m_limits.tlsKey.empty())
        return;
    m_tls = SSL_CTX_new(TLS_server_method());
    m_valid = m_tls && SSL_CTX_set_min_proto_version(m_tls, TLS1_2_VERSION) == 1
              && SSL_CTX_use_certificate_chain_file(m_tls, m_limits.tlsCertificate.c_str()) == 1
              && SSL_CTX_use_PrivateKey_file(m_tls, m_limits.tlsKey.c_str(), SSL_FILETYPE_PEM) == 1
              && SSL_CTX_check_private_key(m_tls) == 1;
    if (m_tls)
        SSL_CTX_set_options(m_tls, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
}

HttpServer::~HttpServer()
{
    if (m_tls)
        SSL_CTX_free(m_tls);
}

bool HttpServer::is_valid() const
{
    return m_valid;
}

void HttpServer::Log(const std::string& line) const
{
    if (!m_log)
        return;
    // A flood of connections must not become a flood of lines: one a second, saying how many
    // went unsaid since.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = m_lastLogMs.load();
    // The exchange lets one of several threads arriving together write the line; the losers are
    // counted. After a line at 10000 ms, 39 calls up to 10999 ms are held back, and a call at
    // 11000 ms reports them as 39 more.
    if ((last != 0 && now - last < 1000) || !m_lastLogMs.compare_exchange_strong(last, now)) {
        ++m_unlogged;
        return;
    }
    const std::int64_t unsaid = m_unlogged.exchange(0);
    m_log(unsaid > 0 ? line + " (" + std::to_string(unsaid) + " more closed since the line before)" : line);
}

bool HttpServer::process_and_close_socket(socket_t socket)
{
    using Clock = ConnectionStream::Clock;
    // Taken before the admission callback runs, so time spent there counts against the shed and
    // handshake deadlines.
    const auto takenUp = Clock::now();
    const Admission admission = m_admission ? m_admission() : Admission::Serve;
    const auto close = [socket] {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    };
    if (admission == Admission::Close) {
        ++m_closedUnread;
        close();
        return false;
    }
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    SSL* tls = m_tls ? SSL_new(m_tls) : nullptr;
    if (tls)
        SSL_set_fd(tls, socket);
    ConnectionStream stream(socket, tls, Span(read_timeout_sec_, read_timeout_usec_),
                            Span(write_timeout_sec_, write_timeout_usec_));
    std::string address;
    int port = 0;
    stream.get_remote_ip_and_port(address, port);
    const AddressLimit::Place place(m_addressLimit, address);

    // A refused connection gets its one answer within the shorter deadline, counted from
    // now: a sender posts at once, and the threads that refuse must keep up with a flood.
    const bool shed = admission == Admission::Shed;
    const auto shedUntil = takenUp + m_limits.shedDeadline;
    bool ok = false;
    if (!place.Taken()) {
        ++m_closedUnread;
        Log("closed a connection from " + address + ": it has " + std::to_string(m_limits.connectionsPerAddress)
            + " connections open");
    } else if (!stream.Handshake(shed ? shedUntil : takenUp + m_limits.headDeadline)) {
        if (stream.Late()) {
            ++m_lateHeads;
            Log("closed a connection from " + address + ": its TLS handshake was not complete in time");
        }
    } else {
        // The library's own keep-alive rule: a connection idle this long before its next
        // request is closed; the head's deadline starts with its first byte.
        const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
        const auto headDeadline = m_limits.headDeadline;
        // The library invalidates the listening socket on stop, which ends the loop between
        // requests. On the last permitted turn, left == 1 tells the library to close after
        // answering.
        for (std::size_t left = keep_alive_max_count_; svr_sock_ != INVALID_SOCKET && left > 0; --left) {
            if (!stream.AwaitRequest(shed ? shedUntil : Clock::now() + idle))
                break;
            stream.ExpectHead(shed ? shedUntil : Clock::now() + headDeadline);
            bool closed = false;
            // The library calls this after parsing the headers and before reading the body, so the
            // body falls outside the head's deadline.
            ok = process_request(stream, left == 1, closed, [&stream, tls](httplib::Request& request) {
                stream.HeadRead();
                request.ssl = tls;
            });
            // Tested before ok, so that a request cut off by its deadline is counted and logged,
            // not just dropped.
            if (stream.Late()) {
                ++m_lateHeads;
                Log("closed a connection from " + address + ": its request head was not complete within "
                    + std::to_string((shed ? m_limits.shedDeadline : headDeadline).count()) + " ms");
                break;
            }
            if (!ok || closed)
                break;
        }
    }
    if (tls) {
        // OpenSSL does not allow a shutdown during an unfinished handshake. The closing alert
        // needs the socket, so this precedes close(); SSL_free leaves the descriptor open.
        if (SSL_is_init_finished(tls))
            SSL_shutdown(tls);
        SSL_free(tls);
    }
    close();
    return ok;
}

} // namespace Norvex::Collector
