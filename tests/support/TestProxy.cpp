/*
 * Relays HTTP between a client under test and a server, recording each request it parses. Each
 * accepted connection gets a Client that pairs the socket to the client with one to the server.
 * TakeRequest cuts requests from the buffer and then refuses them, forwards them, or lets CONNECT
 * open a tunnel, after which bytes pass unparsed. Handlers hold raw Client pointers, which works
 * because the records are freed only in the destructor. Everything runs on the event loop, and
 * credentials and host mappings are looked up per request.
 */
#include "TestProxy.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>

#include <utility>

namespace Norvex::Testing {

struct TestProxy::Client
{
    QTcpSocket* down = nullptr; // from the client under test
    QTcpSocket* up = nullptr;   // to the server
    // "address:port" that `up` was opened to; Upstream compares it to decide whether the socket
    // can be reused.
    QString upAuthority;
    // Bytes from the client not yet parsed, or held back until a tunnel opens.
    QByteArray buffer;
    bool tunnel = false;
};

TestProxy::TestProxy(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TestProxy::OnConnection);
    m_server.listen(QHostAddress::LocalHost, 0);
}

TestProxy::~TestProxy()
{
    for (Client* client : m_clients) {
        for (QTcpSocket* socket : {client->down, client->up}) {
            if (socket) {
                // Must precede abort(), which emits disconnected(): the handler of `up` uses
                // `down`, and that is already deleted when its turn comes.
                socket->disconnect(this);
                socket->abort();
                delete socket;
            }
        }
        delete client;
    }
}

QString TestProxy::Address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(Port());
}

void TestProxy::RequireCredentials(const QString& user, const QString& password)
{
    // Kept as the complete header value, so that checking a request is one exact comparison.
    m_expectedAuthorization = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

void TestProxy::MapHost(const QString& name, const QString& address)
{
    // Stored in lower case because Upstream looks names up that way.
    m_hosts.insert(name.toLower(), address);
}

void TestProxy::OnConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Relayed pieces leave at once, as a proxy's must; without it every answer would wait
        // for the peer's delayed acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto* client = new Client;
        client->down = socket;
        m_clients << client;
        connect(socket, &QTcpSocket::readyRead, this, [this, client] { OnClientReadable(client); });
        connect(socket, &QTcpSocket::disconnected, this, [this, client] { Drop(client); });
    }
}

void TestProxy::OnClientReadable(Client* client)
{
    const QByteArray bytes = client->down->readAll();
    if (client->tunnel) {
        client->up->write(bytes);
        return;
    }
    client->buffer += bytes;
    // One read may bring several requests; the call in the condition does the work and returns
    // false once no complete one is left.
    while (!client->tunnel && TakeRequest(client)) {
    }
}

bool TestProxy::TakeRequest(Client* client)
{
    const int end = client->buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = client->buffer.left(end).split('\n');
    Request request;
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    QByteArray forwardedHead;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        request.headers.insert(name, line.mid(colon + 1).trimmed());
        // These credentials are meant for the proxy, so they are not passed on to the server. They
        // stay in request.headers, where a test can see them.
        if (name != "proxy-authorization")
            forwardedHead += line + "\r\n";
    }
    const int length = request.headers.value("content-length").toInt();
    // Nothing has been removed yet, so an incomplete body just waits for the next read.
    if (client->buffer.size() < end + 4 + length)
        return false;
    const QByteArray body = client->buffer.mid(end + 4, length);
    client->buffer.remove(0, end + 4 + length);

    request.admitted = m_expectedAuthorization.isEmpty()
        || request.headers.value("proxy-authorization") == m_expectedAuthorization;
    // Recorded before the check, so refused attempts show up too, with `admitted` false.
    m_requests << request;
    if (!request.admitted) {
        Answer(client, 407, "Proxy-Authenticate: Basic realm=\"test\"\r\n");
        return true;
    }
    if (request.method == "CONNECT") {
        // "localhost:443" splits into the host "localhost" and port 443. The last colon is used,
        // since the port comes after it.
        const int colon = request.target.lastIndexOf(':');
        OpenTunnel(client, QString::fromLatin1(request.target.left(colon)), request.target.mid(colon + 1).toUShort());
        return true;
    }
    const QUrl url(QString::fromLatin1(request.target));
    // A proxy request names the full URL; a bare "/index.php" has neither scheme nor host and gets
    // 400.
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
        Answer(client, 400);
        return true;
    }
    QTcpSocket* up = Upstream(client, url.host(), static_cast<quint16>(url.port(80)));
    if (!up) {
        Answer(client, 502);
        return true;
    }
    const QByteArray originForm = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
    // The socket may still be connecting; it keeps the bytes until it is connected.
    up->write(request.method + ' ' + originForm + " HTTP/1.1\r\n" + forwardedHead + "\r\n" + body);
    return true;
}

// Returns the socket to the server, connected or still connecting, or null when the host is
// unknown, which callers turn into 502.
QTcpSocket* TestProxy::Upstream(Client* client, const QString& host, quint16 port)
{
    // A mapped name wins, then a literal IP address is taken as it is. Other names are not
    // resolved, so a host can be made reachable through this proxy alone.
    const QString address = m_hosts.value(host.toLower(), QHostAddress(host).isNull() ? QString() : host);
    if (address.isEmpty())
        return nullptr;
    const QString authority = address + QLatin1Char(':') + QString::number(port);
    if (client->up && client->upAuthority == authority)
        return client->up;
    if (client->up) {
        // Without this, abort() would trigger the disconnected handler below and close the
        // client's connection along with the old server's.
        client->up->disconnect(this);
        client->up->abort();
        client->up->deleteLater();
    }
    auto* up = new QTcpSocket;
    client->up = up;
    client->upAuthority = authority;
    // Set once connected, because the option needs an open system socket.
    connect(up, &QTcpSocket::connected, this, [up] { up->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connect(up, &QTcpSocket::readyRead, this, [client, up] { client->down->write(up->readAll()); });
    connect(up, &QTcpSocket::disconnected, this, [client] { client->down->disconnectFromHost(); });
    up->connectToHost(QHostAddress(address), port);
    return up;
}

// Answers a CONNECT only when the outcome is known: 200 after the server was reached, 502 if that
// failed.
void TestProxy::OpenTunnel(Client* client, const QString& host, quint16 port)
{
    if (m_refuseTunnels != 0) {
        Answer(client, m_refuseTunnels);
        return;
    }
    QTcpSocket* up = Upstream(client, host, port);
    if (!up) {
        Answer(client, 502);
        return;
    }
    connect(up, &QTcpSocket::connected, this, [this, client] {
        ++m_openedTunnels;
        client->tunnel = true;
        client->down->write("HTTP/1.1 200 Connection established\r\n\r\n");
        // Bytes the client sent before the tunnel stood go to the server now; the exchange empties
        // the buffer, so they are sent once.
        if (!client->buffer.isEmpty())
            client->up->write(std::exchange(client->buffer, QByteArray()));
    });
    connect(up, &QAbstractSocket::errorOccurred, this, [this, client] {
        // Once the tunnel is open the stream belongs to the two ends, and an HTTP answer in it
        // would corrupt their data.
        if (!client->tunnel)
            Answer(client, 502);
    });
}

void TestProxy::Answer(Client* client, int status, const QByteArray& extraHeaders)
{
    // The zero length tells the client where the answer ends, so the connection can stay open, for
    // instance for a second try after 407. Each line in extraHeaders must bring its own line end.
    client->down->write("HTTP/1.1 " + QByteArray::number(status) + " Proxy says no\r\n" + extraHeaders
                        + "Content-Length: 0\r\n\r\n");
}

// Runs when the client has gone. The server side is closed after its pending bytes are sent, and
// its handlers are cut first so that they no longer act on the closed client socket.
void TestProxy::Drop(Client* client)
{
    if (client->up) {
        client->up->disconnect(this);
        client->up->disconnectFromHost();
    }
}

} // namespace Norvex::Testing
