#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace Norvex::Testing {

// A small HTTP proxy on 127.0.0.1 (port picked by the OS): it forwards absolute-form requests
// (http://host:port/path) and opens CONNECT tunnels, optionally only for Basic credentials,
// and records every request it was sent. Host names resolve only through its own map, so a
// made-up name reaches the test's server through the proxy and nowhere else.
class TestProxy : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target;                    // as sent: "http://h:1/p" or "h:443"
        QMap<QByteArray, QByteArray> headers; // names in lower case
        bool admitted = false;                // passed the credentials check
    };

    // A name nothing resolves but a proxy that maps it (MapHost).
    static constexpr char OnlyViaProxyHost[] = "stats.only-via-proxy.test";

    explicit TestProxy(QObject* parent = nullptr);
    ~TestProxy() override;

    bool IsListening() const { return m_server.isListening(); }
    quint16 Port() const { return m_server.serverPort(); }
    // "127.0.0.1:<port>".
    QString Address() const;

    // From now on only requests with these Basic credentials pass; others get 407.
    void RequireCredentials(const QString& user, const QString& password);
    // Connections to `name` go to `address`; unmapped names get 502.
    void MapHost(const QString& name, const QString& address);
    // CONNECT is answered with `status` instead of opening a tunnel.
    void RefuseTunnels(int status) { m_refuseTunnels = status; }

    const QList<Request>& Requests() const { return m_requests; }
    int OpenedTunnels() const { return m_openedTunnels; }

private:
    struct Client;

    void OnConnection();
    void OnClientReadable(Client* client);
    bool TakeRequest(Client* client);
    void OpenTunnel(Client* client, const QString& host, quint16 port);
    void Forward(Client* client, const Request& request, const QByteArray& body);
    QTcpSocket* Upstream(Client* client, const QString& host, quint16 port);
    void Answer(Client* client, int status, const QByteArray& extraHeaders = QByteArray());
    void Drop(Client* client);

    QTcpServer m_server;
    QByteArray m_expectedAuthorization; // empty: none asked for
    QMap<QString, QString> m_hosts;
    int m_refuseTunnels = 0;
    QList<Request> m_requests;
    int m_openedTunnels = 0;
    QList<Client*> m_clients;
};

} // namespace Norvex::Testing
