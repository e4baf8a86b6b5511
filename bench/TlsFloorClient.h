#pragma once

#include <QByteArray>

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Norvex::Bench {

// The least an HTTPS/1.1 client can do to post packages one after another, straight on
// OpenSSL: each request, headers and body, goes out in one SSL_write on a keep-alive
// connection with TCP_NODELAY; the server's certificate is verified against a CA file and
// the IP address; the connection is opened again only when the server closes it.
class TlsFloorClient
{
public:
    TlsFloorClient(std::string host, int port, const std::string& caFile);
    ~TlsFloorClient();
    TlsFloorClient(const TlsFloorClient&) = delete;
    TlsFloorClient& operator=(const TlsFloorClient&) = delete;

    // Posts `body` to `target` (path and query), with `headers` (lines ended by "\r\n") after
    // the usual ones, and waits for the whole answer; true on a 2xx status.
    bool Post(const std::string& target, const QByteArray& body, const std::string& headers = std::string());

    int Connections() const { return m_connections; }

private:
    bool Connect();
    void Disconnect();
    bool ReadAnswer(int& status, bool& keepAlive);

    std::string m_host;
    int m_port;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    int m_fd = -1;
    int m_connections = 0;
    std::string m_buffer;
};

} // namespace Norvex::Bench
