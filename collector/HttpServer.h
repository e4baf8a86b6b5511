#pragma once

#include "collector/AddressLimit.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Norvex::Collector {

// The library's server with each accepted connection served by us, read through a
// ConnectionStream: the library's read timeout counts each read alone, so a client sending
// a byte now and then would hold a thread for ever. Here every request head, the first on a
// connection and each later one, must be whole within its deadline of its first byte, or
// the connection is closed. It speaks TLS when given a certificate and its key, and may limit
// the connections one client address has open at once.
class HttpServer : public httplib::Server
{
public:
    // What becomes of a connection a thread takes up: served, answered once by a thread that
    // only refuses (with a shorter deadline, from the moment it is taken up), or closed unread.
    enum class Admission
    {
        Serve,
        Shed,
        Close,
    };

    struct Limits
    {
        std::chrono::milliseconds headDeadline{5000};
        std::chrono::milliseconds shedDeadline{1000};
        // Connections one client address may have open at once; 0 for no limit.
        std::size_t connectionsPerAddress = 0;
        // PEM certificate (chain) and key files: with both, connections speak TLS.
        std::string tlsCertificate;
        std::string tlsKey;
    };

    explicit HttpServer(Limits limits);
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // False when TLS was asked for and its certificate or key cannot be used.
    bool is_valid() const override;

    // Decides each connection's admission on the thread that took it up; every one is served
    // without it.
    void SetAdmission(std::function<Admission()> admission) { m_admission = std::move(admission); }
    void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

    // The socket the library's accept loop takes connections from.
    std::atomic<socket_t>& ListeningSocket() { return svr_sock_; }

    // Connections closed because a request head (or the TLS handshake) was not in time.
    std::int64_t LateHeads() const { return m_lateHeads; }
    // Connections closed unread: beyond every queue, or beyond their address's limit.
    std::int64_t ClosedUnread() const { return m_closedUnread; }

private:
    bool process_and_close_socket(socket_t socket) override;
    void Log(const std::string& line) const;

    const Limits m_limits;
    SSL_CTX* m_tls = nullptr;
    bool m_valid = true;
    AddressLimit m_addressLimit;
    std::function<Admission()> m_admission;
    std::function<void(const std::string&)> m_log;
    std::atomic<std::int64_t> m_lateHeads{0};
    std::atomic<std::int64_t> m_closedUnread{0};
    mutable std::atomic<std::int64_t> m_lastLogMs{0};
    mutable std::atomic<std::int64_t> m_unlogged{0};
};

} // namespace Norvex::Collector
