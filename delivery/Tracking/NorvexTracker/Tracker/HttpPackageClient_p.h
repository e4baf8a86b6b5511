#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"
#include "Tracking/NorvexTracker/Tracker/TcpConnector_p.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QSslError;
class QTcpSocket;

namespace Norvex::Tracking {

class HttpAnswerReader;
class ProxyTunnel;

// Posts requests to one statistics server, http or https, over kept-alive HTTP/1.1
// connections. Qt's HTTP client writes a request's headers and its body separately and
// without TCP_NODELAY, so on a kept connection every package waits for the server's delayed
// acknowledgement (about 40 ms on Linux) before its body leaves. This client writes each
// request, headers and body, in one piece on a socket with TCP_NODELAY set (over TLS: one
// write into the TLS layer), and reads the answer as HTTP/1.1 frames it.
//
// Answers are taken strictly: bytes that come while no request is outstanding, or beyond a
// complete answer, make the connection unusable; it is closed, and nothing later is judged by
// them. An answer's body is drained as it arrives; only as much as a request asks to keep is
// stored, and an answer longer than that ends the connection once that much has come.
//
// Through an HTTP proxy, http requests name the absolute URL in their request line, and https
// ones travel in a tunnel the proxy opens on CONNECT, with TLS inside it verifying the server's
// own name; both carry the proxy's Basic credentials when it has some. Connections are kept
// alive the same way.
//
// Every Post ends in exactly one call of its callback, from the event loop and never from
// inside Post, unless the client is destroyed first: then the callbacks are dropped uncalled.
class HttpPackageClient : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        int status = 0;   // the HTTP status; 0 when no complete answer came
        QString failure;  // what went wrong when status is 0
        QByteArray body;  // the body's first bytes, as many as the request asked to keep
        QByteArray location; // the Location header, as sent; empty when there is none
        QByteArray retryAfter; // the Retry-After header of a 503 or 429, as sent; empty otherwise
    };
    using Done = std::function<void(const Answer& answer)>;

    // What names a package to a server that knows our ids: its id and its events' ids, sent as
    // headers that other servers ignore. A server that has echoed a package id once on this
    // client must echo the right one with every 2xx: anything else is no acknowledgement.
    struct Identity
    {
        QByteArray packageId;
        QByteArray eventIds; // comma-separated, in the package's order
    };
    static constexpr char PackageIdHeader[] = "X-Norvex-Package-Id";
    static constexpr char EventIdsHeader[] = "X-Norvex-Event-Ids";

    // Whether this client can talk to `url`: http or https, and a host.
    static bool Handles(const QUrl& url);

    // `server` gives scheme, host and port; https trusts the system store and
    // `extraCaCertificates`, verifies the peer and checks its name against the host. The
    // host's addresses come from `resolver` (empty: the system's name service).
    explicit HttpPackageClient(const QUrl& server, const QList<QSslCertificate>& extraCaCertificates = {},
                               QObject* parent = nullptr, TcpConnector::Resolver resolver = {});
    ~HttpPackageClient() override;

    // Connections made from now on go through `proxy` (direct by default). An unusable proxy
    // is the caller's to refuse; here it counts as direct.
    void UseProxy(const HttpProxy& proxy);
    const HttpProxy& Proxy() const { return m_proxy; }

    // POSTs `body` to `target` (path and query as sent) with the given Content-Type;
    // Content-Length is the body's size. Gives up after `timeoutMs`; keeps at most
    // `keepBodyBytes` of the answer's body.
    void Post(const QByteArray& target, const QByteArray& body, const QByteArray& contentType, int timeoutMs,
              int keepBodyBytes, Done done, const Identity& identity = {});

    // Whether a request is under way, its answer still to come.
    bool HasRequestsInFlight() const { return !m_busy.isEmpty(); }

    // The request target for `url` as Qt's client writes it: path (or "/") and query.
    static QByteArray Target(const QUrl& url);

    // The request as it goes onto the wire (for tests and the bench).
    QByteArray RequestBytes(const QByteArray& target, const QByteArray& body, const QByteArray& contentType) const;

    // What a failed TLS handshake's certificate errors mean, by name ("untrusted issuer",
    // "self-signed certificate", "host name mismatch", "certificate expired", ...).
    static QString DescribeTlsErrors(const QList<QSslError>& errors);

private:
    // The request line and headers for `body`, followed by the body itself when `withBody`.
    QByteArray RequestHead(const QByteArray& target, const QByteArray& body, const QByteArray& contentType,
                           bool withBody, const Identity& identity = {}) const;
    struct Exchange;
    // The 2xx `status` of `exchange` as an acknowledgement; false, with `why`, when its package
    // id says it answers another request.
    bool Acknowledges(const Exchange& exchange, QString& why);

    void Start(const std::shared_ptr<Exchange>& exchange, bool allowReuse);
    QTcpSocket* TakeIdle();
    QTcpSocket* Connect();
    // The connector's outcome for `socket`: a connected descriptor to take over, or why none.
    void OnConnected(QTcpSocket* socket, qintptr descriptor, const QString& failure);
    void Write(QTcpSocket* socket, const Exchange& exchange);
    void OnReadable(QTcpSocket* socket);
    void OnTunnelReadable(QTcpSocket* socket);
    // A 407 to a request the proxy carried: what it means; empty for any other answer.
    QString ProxyRefusal(const HttpAnswerReader& answer) const;
    void OnClosed(QTcpSocket* socket, const QString& why);
    void OnTimeout(const std::shared_ptr<Exchange>& exchange);
    QString ConnectionFailure(QTcpSocket* socket, const QString& why) const;
    void Finish(QTcpSocket* socket, int status, const QString& why, bool keepSocket);
    void Park(QTcpSocket* socket);
    void Discard(QTcpSocket* socket);

    QUrl m_url;
    bool m_tls;
    QSslConfiguration m_tlsConfiguration;
    QList<QSslCertificate> m_extraCaCertificates;
    TcpConnector::Resolver m_resolver;
    QByteArray m_host; // the Host header's value
    HttpProxy m_proxy;
    // Set once an answer of this server carried a package id.
    bool m_echoesIds = false;
    // Connections whose tunnel through the proxy is not open yet; nothing is written to them.
    QMap<QTcpSocket*, std::shared_ptr<ProxyTunnel>> m_tunnels;
    QMap<QTcpSocket*, std::shared_ptr<Exchange>> m_busy;
    QList<QTcpSocket*> m_idle;
    // The certificate errors a TLS socket's handshake met, named, until it closes.
    QMap<QTcpSocket*, QString> m_tlsErrors;
};

} // namespace Norvex::Tracking
