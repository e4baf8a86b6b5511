#include "Tracking/NorvexTracker/Tracker/HttpPackageClient_p.h"

#include "Tracking/NorvexTracker/Tracker/HttpAnswerReader_p.h"
#include "Tracking/NorvexTracker/Tracker/ProxyTunnel_p.h"
#include "Tracking/NorvexTracker/Tracker/TcpConnector_p.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Norvex::Tracking {

namespace {

// Bodies up to this size leave joined to their headers in one write; a larger one is handed
// to the socket on its own, which spares a copy of a document of many megabytes and costs
// nothing that matters: such a body spans many segments anyway.
constexpr int JoinedWriteLimit = 256 * 1024;
// Kept-alive connections parked for later requests.
constexpr int MaxIdleConnections = 4;
// Set on a TLS socket once its handshake is done.
constexpr char HandshakeDone[] = "norvexHandshakeDone";
// Set on a socket while its connector is still trying the addresses it connects to.
constexpr char Connecting[] = "norvexConnecting";
// Set on a socket once its TCP connection stands (to the proxy, when there is one).
constexpr char Connected[] = "norvexConnected";
constexpr int ProxyAuthenticationRequired = 407;

QString TlsErrorName(QSslError::SslError error)
{
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
        return QStringLiteral("untrusted issuer");
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
        return QStringLiteral("self-signed certificate");
    case QSslError::HostNameMismatch:
        return QStringLiteral("host name mismatch");
    case QSslError::CertificateExpired:
        return QStringLiteral("certificate expired");
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("certificate not yet valid");
    case QSslError::CertificateRevoked:
        return QStringLiteral("certificate revoked");
    case QSslError::NoPeerCertificate:
        return QStringLiteral("no server certificate");
    default:
        return QString();
    }
}

// Whether a handshake failure means the other side answered in something other than TLS
// (OpenSSL's words for a plain-text answer to its hello).
bool LooksLikeNoTls(const QString& error)
{
    for (const char* sign : {"wrong version number", "packet length too long", "unknown protocol", "http request",
                             "record layer failure"}) {
        if (error.contains(QLatin1String(sign), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Whether a plain socket has bytes (or its end) waiting in the kernel that Qt has not read yet.
bool HasUnreadInput(QTcpSocket* socket)
{
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0)
        return false;
    // A look that takes nothing: readable means bytes, the peer's end or an error are waiting.
    struct pollfd look = {static_cast<int>(descriptor), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&look, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0; // a failed look says nothing good of the connection either
}

} // namespace

// One request on its way: the request, its callback and what has been read of the answer.
struct HttpPackageClient::Exchange
{
    explicit Exchange(int keepBodyBytes)
        : answer(keepBodyBytes)
    {
    }

    QByteArray requestHead; // the request line and headers; with the body when it is small
    QByteArray requestBody; // a large body, written after the head; empty otherwise
    Done done;
    QTimer* timer = nullptr;
    int timeoutMs = 0;
    QByteArray packageId; // the id its answer must carry once the server echoes ids
    bool reused = false;
    bool retried = false;
    HttpAnswerReader answer;
};

bool HttpPackageClient::Handles(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        && !url.host().isEmpty();
}

HttpPackageClient::HttpPackageClient(const QUrl& server, const QList<QSslCertificate>& extraCaCertificates,
                                     QObject* parent, TcpConnector::Resolver resolver)
    : QObject(parent)
    , m_url(server)
    , m_tls(server.scheme() == QLatin1String("https"))
    , m_resolver(std::move(resolver))
{
    const QString hostName = server.host();
    QHostAddress address;
    if (address.setAddress(hostName))
        m_host = address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + hostName.toLatin1() + ']'
                                                                      : hostName.toLatin1();
    else
        m_host = QUrl::toAce(hostName);
    if (server.port() != -1)
        m_host += ':' + QByteArray::number(server.port());

    if (m_tls) {
        m_tlsConfiguration = QSslConfiguration::defaultConfiguration();
        m_tlsConfiguration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_extraCaCertificates = extraCaCertificates;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 has no per-socket list: the configuration takes the system store and the bundle,
        // once per client.
        if (!m_extraCaCertificates.isEmpty())
            m_tlsConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates() + m_extraCaCertificates);
#endif
    }
}

HttpPackageClient::~HttpPackageClient()
{
    // Nothing may reach us while the sockets go down with us; unfinished callbacks are dropped.
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
        socket->disconnect(this);
        socket->abort();
    }
    m_busy.clear();
    m_idle.clear();
    m_tunnels.clear();
}

void HttpPackageClient::UseProxy(const HttpProxy& proxy)
{
    m_proxy = proxy.IsHttp() ? proxy : HttpProxy();
}

QByteArray HttpPackageClient::Target(const QUrl& url)
{
    QUrl::FormattingOptions format(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment
                                   | QUrl::FullyEncoded);
    QUrl copy = url;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    return copy.toEncoded(format);
}

QByteArray HttpPackageClient::RequestBytes(const QByteArray& target, const QByteArray& body,
                                           const QByteArray& contentType) const
{
    return RequestHead(target, body, contentType, true);
}

QByteArray HttpPackageClient::RequestHead(const QByteArray& target, const QByteArray& body,
                                          const QByteArray& contentType, bool withBody,
                                          const Identity& identity) const
{
    // A proxy that carries plain http is told the whole URL, and who we are to it.
    const bool absolute = m_proxy.IsHttp() && !m_tls;
    const QByteArray authorization = absolute ? m_proxy.Authorization() : QByteArray();
    QByteArray request;
    request.reserve(target.size() + 2 * m_host.size() + contentType.size() + authorization.size()
                    + identity.packageId.size() + identity.eventIds.size() + (withBody ? body.size() : 0) + 200);
    request += "POST " + (absolute ? "http://" + m_host + target : target) + " HTTP/1.1\r\nHost: " + m_host;
    if (!authorization.isEmpty())
        request += "\r\nProxy-Authorization: " + authorization;
    request += "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: keep-alive";
    if (!identity.packageId.isEmpty())
        request += "\r\n" + QByteArray(PackageIdHeader) + ": " + identity.packageId;
    if (!identity.eventIds.isEmpty())
        request += "\r\n" + QByteArray(EventIdsHeader) + ": " + identity.eventIds;
    request += "\r\n\r\n";
    if (withBody)
        request += body;
    return request;
}

QString HttpPackageClient::DescribeTlsErrors(const QList<QSslError>& errors)
{
    QStringList names;
    for (const QSslError& error : errors) {
        QString name = TlsErrorName(error.error());
        if (name.isEmpty())
            name = error.errorString();
        if (!names.contains(name))
            names << name;
    }
    return names.join(QStringLiteral(", "));
}

void HttpPackageClient::Post(const QByteArray& target, const QByteArray& body, const QByteArray& contentType,
                             int timeoutMs, int keepBodyBytes, Done done, const Identity& identity)
{
    auto exchange = std::make_shared<Exchange>(keepBodyBytes);
    const bool joined = body.size() <= JoinedWriteLimit;
    exchange->requestHead = RequestHead(target, body, contentType, joined, identity);
    exchange->packageId = identity.packageId;
    if (!joined)
        exchange->requestBody = body; // shared, not copied

    exchange->done = std::move(done);
    exchange->timeoutMs = timeoutMs;
    // One time limit for the whole request, a second connection attempt included.
    exchange->timer = new QTimer(this);
    exchange->timer->setSingleShot(true);
    exchange->timer->setTimerType(Qt::PreciseTimer);
    const std::weak_ptr<Exchange> watched = exchange;
    connect(exchange->timer, &QTimer::timeout, this, [this, watched] {
        if (const std::shared_ptr<Exchange> expired = watched.lock())
            OnTimeout(expired);
    });
    exchange->timer->start(timeoutMs);
    Start(exchange, true);
}

void HttpPackageClient::OnTimeout(const std::shared_ptr<Exchange>& exchange)
{
    for (auto it = m_busy.cbegin(); it != m_busy.cend(); ++it) {
        if (it.value() != exchange)
            continue;
        QTcpSocket* socket = it.key();
        const QString limit = QStringLiteral("no answer within %1 ms").arg(exchange->timeoutMs);
        QString why = limit;
        if (socket->state() != QAbstractSocket::ConnectedState && m_proxy.IsHttp())
            why = ProxyTunnel::Unreachable(m_proxy, QStringLiteral("no connection within %1 ms").arg(exchange->timeoutMs));
        else if (socket->state() != QAbstractSocket::ConnectedState)
            why = QStringLiteral("no connection: ") + limit;
        else if (m_tunnels.contains(socket))
            why = QStringLiteral("proxy did not answer: %1 gave no answer to CONNECT within %2 ms")
                      .arg(m_proxy.Address())
                      .arg(exchange->timeoutMs);
        else if (m_tls && !socket->property(HandshakeDone).toBool())
            why = QStringLiteral("TLS handshake time-out: ") + limit;
        Finish(socket, 0, why, false);
        return;
    }
}

QTcpSocket* HttpPackageClient::TakeIdle()
{
    while (!m_idle.isEmpty()) {
        QTcpSocket* parked = m_idle.takeLast();
        const QAbstractSocket::SocketState state = parked->state();
        const bool connected = state == QAbstractSocket::ConnectedState;
        const bool underway = parked->property(Connecting).toBool();
        // Bytes that came while nothing was asked are no answer to anything: the connection
        // is not to be trusted with a request.
        const bool quiet = parked->bytesAvailable() == 0 && (m_tls || !connected || !HasUnreadInput(parked));
        if ((connected || underway) && quiet)
            return parked;
        Discard(parked);
    }
    return nullptr;
}

void HttpPackageClient::Start(const std::shared_ptr<Exchange>& exchange, bool allowReuse)
{
    exchange->answer.Reset();
    QTcpSocket* socket = allowReuse ? TakeIdle() : nullptr;
    exchange->reused = socket != nullptr;
    if (!socket)
        socket = Connect();
    m_busy.insert(socket, exchange);
    // A socket still being connected, or whose tunnel is not open yet, gets the request once
    // it is: the proxy would read it as plain text.
    if (!socket->property(Connecting).toBool() && !m_tunnels.contains(socket))
        Write(socket, *exchange);
}

void HttpPackageClient::Write(QTcpSocket* socket, const Exchange& exchange)
{
    // What is written while shaking hands goes out once that is done, as one piece; on a
    // ready socket it goes out now, so the server works on it while the caller goes on.
    socket->write(exchange.requestHead);
    if (!exchange.requestBody.isEmpty())
        socket->write(exchange.requestBody);
    if (!m_tls || socket->property(HandshakeDone).toBool())
        socket->flush();
}

QTcpSocket* HttpPackageClient::Connect()
{
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* tlsSocket = new QSslSocket(this);
        // Qt reads no SSL_CERT_FILE here, so the bundle is handed over.
        tlsSocket->setSslConfiguration(m_tlsConfiguration);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        // Naming certificates in a QSslConfiguration ends Qt's lookup in the system store, and
        // loading that store whole costs some 110 ms of every run; the socket's own list keeps
        // the lookup.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        if (!m_extraCaCertificates.isEmpty())
            tlsSocket->addCaCertificates(m_extraCaCertificates);
        QT_WARNING_POP
#endif
        connect(tlsSocket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                [this, tlsSocket](const QList<QSslError>& errors) {
                    m_tlsErrors.insert(tlsSocket, DescribeTlsErrors(errors));
                });
        connect(tlsSocket, &QSslSocket::encrypted, this,
                [tlsSocket] { tlsSocket->setProperty(HandshakeDone, true); });
        socket = tlsSocket;
    } else {
        socket = new QTcpSocket(this);
    }
    // Proxies are ours to speak to, never Qt's.
    socket->setProxy(QNetworkProxy::NoProxy);
    if (m_tls && m_proxy.IsHttp()) {
        // CONNECT names the port always; the Host header carries it only when the URL does.
        const QByteArray authority = m_url.port() != -1 ? m_host : m_host + ':' + QByteArray::number(443);
        m_tunnels.insert(socket, std::make_shared<ProxyTunnel>(m_proxy, authority));
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadable(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        OnClosed(socket, QStringLiteral("the server closed the connection"));
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        OnClosed(socket, socket->error() == QAbstractSocket::RemoteHostClosedError
                             ? QStringLiteral("the server closed the connection")
                             : socket->errorString());
    });
    // Every address of the name (the proxy's, when there is one) is tried (see TcpConnector);
    // the winner's connection is taken over by this socket.
    socket->setProperty(Connecting, true);
    const QString host = m_proxy.IsHttp() ? m_proxy.Host() : m_url.host();
    const quint16 port = static_cast<quint16>(m_proxy.IsHttp() ? m_proxy.Port() : m_url.port(m_tls ? 443 : 80));
    auto* connector = new TcpConnector(host, port, m_resolver, socket);
    connector->Start([this, socket](qintptr descriptor, const QString& failure) {
        OnConnected(socket, descriptor, failure);
    });
    return socket;
}

void HttpPackageClient::OnConnected(QTcpSocket* socket, qintptr descriptor, const QString& failure)
{
    socket->setProperty(Connecting, false);
    if (descriptor < 0) {
        OnClosed(socket, failure);
        return;
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(static_cast<int>(descriptor));
        OnClosed(socket, socket->errorString());
        return;
    }
    socket->setProperty(Connected, true);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (const std::shared_ptr<ProxyTunnel> tunnel = m_tunnels.value(socket)) {
        // TLS starts once the proxy has opened the tunnel.
        socket->write(tunnel->Request());
        socket->flush();
        return;
    }
    if (m_tls) {
        // The connection was made without a name; the certificate is checked against the
        // server's, as it would be had the socket looked the name up itself.
        auto* tlsSocket = static_cast<QSslSocket*>(socket);
        tlsSocket->setPeerVerifyName(m_url.host());
        tlsSocket->startClientEncryption();
    }
    if (const std::shared_ptr<Exchange> exchange = m_busy.value(socket))
        Write(socket, *exchange);
}

void HttpPackageClient::OnTunnelReadable(QTcpSocket* socket)
{
    const std::shared_ptr<ProxyTunnel> tunnel = m_tunnels.value(socket);
    const ProxyTunnel::Progress progress = tunnel->Read(socket->readAll());
    if (progress == ProxyTunnel::Progress::NeedMore)
        return;
    m_tunnels.remove(socket);
    const std::shared_ptr<Exchange> exchange = m_busy.value(socket);
    if (progress == ProxyTunnel::Progress::Failed) {
        if (exchange) {
            Finish(socket, 0, tunnel->Failure(), false);
        } else {
            m_idle.removeAll(socket);
            Discard(socket);
        }
        return;
    }
    // TLS with the server inside the tunnel, checked against the server's name, not the proxy's.
    auto* tlsSocket = static_cast<QSslSocket*>(socket);
    tlsSocket->setPeerVerifyName(m_url.host());
    tlsSocket->startClientEncryption();
    if (exchange)
        Write(socket, *exchange);
}

QString HttpPackageClient::ProxyRefusal(const HttpAnswerReader& answer) const
{
    if (!m_proxy.IsHttp() || m_tls || answer.Status() != ProxyAuthenticationRequired)
        return QString();
    return ProxyTunnel::CredentialsFailure(m_proxy, answer);
}

void HttpPackageClient::OnReadable(QTcpSocket* socket)
{
    if (m_tunnels.contains(socket)) {
        OnTunnelReadable(socket);
        return;
    }
    const std::shared_ptr<Exchange> exchange = m_busy.value(socket);
    if (!exchange) {
        // A parked connection has nothing to say; whatever comes makes it unusable.
        m_idle.removeAll(socket);
        Discard(socket);
        return;
    }
    HttpAnswerReader& answer = exchange->answer;
    switch (answer.Read(socket->readAll())) {
    case HttpAnswerReader::Progress::NeedMore:
        return;
    case HttpAnswerReader::Progress::Done: {
        const QString refusal = ProxyRefusal(answer);
        if (!refusal.isEmpty())
            Finish(socket, 0, refusal, false);
        else
            Finish(socket, answer.Status(), QString(), answer.Reusable());
        return;
    }
    case HttpAnswerReader::Progress::Failed:
        Finish(socket, 0, answer.Failure(), false);
        return;
    }
}

QString HttpPackageClient::ConnectionFailure(QTcpSocket* socket, const QString& why) const
{
    if (m_proxy.IsHttp() && !socket->property(Connected).toBool())
        return ProxyTunnel::Unreachable(m_proxy, why);
    if (const std::shared_ptr<ProxyTunnel> tunnel = m_tunnels.value(socket))
        return tunnel->Closed(why);
    // Qt forgets that a closed socket was encrypted; our own mark remembers it.
    if (!m_tls || socket->property(HandshakeDone).toBool())
        return why;
    const QString named = m_tlsErrors.value(socket);
    if (!named.isEmpty())
        return QStringLiteral("TLS handshake failed: ") + named;
    if (socket->error() == QAbstractSocket::SslHandshakeFailedError && LooksLikeNoTls(socket->errorString()))
        return QStringLiteral("not TLS: the server did not answer in TLS (%1)").arg(socket->errorString());
    if (socket->error() == QAbstractSocket::RemoteHostClosedError)
        return QStringLiteral("the server closed the connection during the TLS handshake");
    if (socket->error() == QAbstractSocket::SslHandshakeFailedError)
        return QStringLiteral("TLS handshake failed: ") + socket->errorString();
    return why;
}

void HttpPackageClient::OnClosed(QTcpSocket* socket, const QString& why)
{
    const std::shared_ptr<Exchange> exchange = m_busy.value(socket);
    if (!exchange) {
        if (m_idle.removeAll(socket) > 0)
            Discard(socket);
        return;
    }
    if (socket->bytesAvailable() > 0)
        OnReadable(socket); // what came before the end still counts
    if (m_busy.value(socket) != exchange)
        return;
    if (exchange->answer.Close() == HttpAnswerReader::Progress::Done) {
        const QString refusal = ProxyRefusal(exchange->answer);
        Finish(socket, refusal.isEmpty() ? exchange->answer.Status() : 0, refusal, false);
        return;
    }
    // A kept connection the server had given up just before our request came: nothing of it
    // was answered, so it goes once more on a connection of its own.
    if (exchange->reused && !exchange->answer.Started() && !exchange->retried) {
        exchange->retried = true;
        m_busy.remove(socket);
        Discard(socket);
        Start(exchange, false);
        return;
    }
    QString failure = ConnectionFailure(socket, why);
    if (exchange->answer.Started())
        failure = QStringLiteral("the answer was cut short: ") + failure;
    Finish(socket, 0, failure, false);
}

void HttpPackageClient::Finish(QTcpSocket* socket, int status, const QString& why, bool keepSocket)
{
    const std::shared_ptr<Exchange> exchange = m_busy.take(socket);
    if (!exchange)
        return;
    exchange->timer->stop();
    exchange->timer->deleteLater();
    exchange->timer = nullptr;
    QString denied;
    if (status >= 200 && status < 300 && !Acknowledges(*exchange, denied)) {
        // An answer meant for another request (a stray one behind an earlier answer, say):
        // nothing on this connection can be told apart any more.
        status = 0;
        keepSocket = false;
    }
    const bool success = status >= 200 && status < 300;
    if (keepSocket) {
        Park(socket);
    } else {
        Discard(socket);
        // A server that ends kept connections after so many requests: the next package is
        // likely to come, and finds a connection made while this one's outcome is dealt with.
        if (success && !exchange->answer.KeepAlive() && m_idle.isEmpty())
            Park(Connect());
    }
    Answer answer;
    answer.status = status;
    answer.failure = status > 0 ? QString() : denied.isEmpty() ? why : denied;
    answer.body = exchange->answer.TakeBody();
    if (status >= 300 && status < 400)
        answer.location = exchange->answer.Header("location");
    if (status == 503 || status == 429)
        answer.retryAfter = exchange->answer.Header("retry-after");
    // Last: the callback may end the run and destroy this client.
    const Done done = std::move(exchange->done);
    if (done)
        done(answer);
}

bool HttpPackageClient::Acknowledges(const Exchange& exchange, QString& why)
{
    if (exchange.packageId.isEmpty())
        return true;
    const QByteArray echoed = exchange.answer.Header("x-norvex-package-id").trimmed();
    if (echoed.isEmpty()) {
        if (!m_echoesIds)
            return true; // a server that knows no ids, judged by its status alone
        why = QStringLiteral("HTTP status %1 without the package's id, from a server that echoes ids: "
                             "not taken as an acknowledgement")
                  .arg(exchange.answer.Status());
        return false;
    }
    m_echoesIds = true;
    if (echoed == exchange.packageId)
        return true;
    why = QStringLiteral("HTTP status %1 for package %2, not for this one (%3): not taken as an acknowledgement")
              .arg(exchange.answer.Status())
              .arg(QString::fromLatin1(echoed.left(64)), QString::fromLatin1(exchange.packageId));
    return false;
}

void HttpPackageClient::Park(QTcpSocket* socket)
{
    if (m_idle.size() >= MaxIdleConnections) {
        Discard(socket);
        return;
    }
    m_idle.append(socket);
}

void HttpPackageClient::Discard(QTcpSocket* socket)
{
    m_tlsErrors.remove(socket);
    if (auto* connector = socket->findChild<TcpConnector*>(QString(), Qt::FindDirectChildrenOnly))
        connector->Cancel();
    m_tunnels.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace Norvex::Tracking
