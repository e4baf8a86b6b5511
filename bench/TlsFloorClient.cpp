/*
 * Sends HTTP posts over a TLS connection that is opened by the first Post and kept between calls.
 * The context from the constructor serves every connection, while Connect and Disconnect set up
 * and release the socket and SSL object together. ReadAnswer gathers received bytes in m_buffer,
 * which lasts as long as the connection.
 */
#include "bench/TlsFloorClient.h"

#include "bench/HttpAnswer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Norvex::Bench {

TlsFloorClient::TlsFloorClient(std::string host, int port, const std::string& caFile)
    : m_host(std::move(host))
    , m_port(port)
    , m_context(SSL_CTX_new(TLS_client_method()))
{
    if (m_context) {
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
        // Without a usable CA file the context is dropped, so Connect, and with it Post, returns
        // false.
        if (SSL_CTX_load_verify_locations(m_context, caFile.c_str(), nullptr) != 1) {
            SSL_CTX_free(m_context);
            m_context = nullptr;
        }
    }
}

TlsFloorClient::~TlsFloorClient()
{
    Disconnect();
    if (m_context)
        SSL_CTX_free(m_context);
}

bool TlsFloorClient::Connect()
{
    if (!m_context)
        return false;
    m_fd = ConnectWithoutDelay(m_host, m_port);
    if (m_fd < 0)
        return false;
    m_ssl = SSL_new(m_context);
    if (!m_ssl) {
        Disconnect();
        return false;
    }
    // Has to precede SSL_connect, because the handshake matches the certificate against this
    // address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_host.c_str());
    SSL_set_fd(m_ssl, m_fd);
    if (SSL_connect(m_ssl) != 1 || SSL_get_verify_result(m_ssl) != X509_V_OK) {
        Disconnect();
        return false;
    }
    ++m_connections;
    // Bytes left from an earlier connection would be read as the start of the next answer.
    m_buffer.clear();
    return true;
}

// Also cleans up after a half-finished Connect. SSL_free does not close a descriptor given by
// SSL_set_fd, so it is closed separately.
void TlsFloorClient::Disconnect()
{
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool TlsFloorClient::ReadAnswer(int& status, bool& keepAlive)
{
    char chunk[16384];
    const auto receive = [&] {
        const int n = SSL_read(m_ssl, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    return ReadHttpAnswer(m_buffer, receive, status, keepAlive);
}

bool TlsFloorClient::Post(const std::string& target, const QByteArray& body, const std::string& headers)
{
    if (!m_ssl && !Connect())
        return false;
    const std::string request = PostRequest(m_host, m_port, target, body, headers);

    int status = 0;
    bool keepAlive = false;
    // A kept connection may have been closed by the server meanwhile: one fresh try.
    for (int attempt = 0;; ++attempt) {
        if (SSL_write(m_ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())
            && ReadAnswer(status, keepAlive))
            break;
        // The second attempt sends the whole request again; if that fails too, the client is left
        // disconnected and the next Post starts afresh.
        Disconnect();
        if (attempt > 0 || !Connect())
            return false;
    }
    if (!keepAlive)
        Disconnect();
    return status >= 200 && status < 300;
}

} // namespace Norvex::Bench
