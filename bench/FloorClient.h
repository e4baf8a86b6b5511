#pragma once

#include <QByteArray>

#include <string>

namespace Norvex::Bench {

// The least an HTTP/1.1 client can do to post packages one after another: each request,
// headers and body, goes out in one send() on a keep-alive connection with TCP_NODELAY; the
// connection is opened again only when the server closes it.
class FloorClient
{
public:
    FloorClient(std::string host, int port);
    ~FloorClient();
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

    // Posts `body` to `target` (path and query), with `headers` (lines ended by "\r\n") after
    // the usual ones, and waits for the whole answer; true on a 2xx status.
    bool Post(const std::string& target, const QByteArray& body, const std::string& headers = std::string());

    int Connections() const { return m_connections; }

private:
    bool Connect();
    void Disconnect();
    bool SendAll(const std::string& data);
    // Reads one answer; `keepAlive` tells whether the server keeps the connection open.
    bool ReadAnswer(int& status, bool& keepAlive);

    std::string m_host;
    int m_port;
    int m_fd = -1;
    int m_connections = 0;
    std::string m_buffer;
};

} // namespace Norvex::Bench
