/*
 * Sends each POST on a parked or new socket and reads the answer only for its status and its end,
 * dropping body bytes as they come. Post wraps the request in an Exchange and Start ties it to a
 * socket in m_busy; from then on socket signals drive it through OnReadable and OnClosed, and the
 * timer can cut it short. These paths meet in Finish, which unties the pair, parks or discards the
 * socket, then reports. A socket in use sits in m_busy and a spare one in m_idle, and the handlers
 * tell the two apart by that alone.
 */
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace Norvex::Tracking {

namespace {

// More than any sane answer's header block; beyond it the answer is refused.
constexpr int MaxHeaderBytes = 64 * 1024;
// Kept-alive connections parked for later packages.
constexpr int MaxIdleConnections = 4;

// Rejects empty text, stray characters, overflow and negative numbers. The base is the caller's:
// "1a" is 26 as a chunk size in base 16 but fails as a Content-Length in base 10.
bool ParseSize(const QByteArray& text, int base, qint64& size)
{
    bool ok = false;
    size = text.trimmed().toLongLong(&ok, base);
    return ok && size >= 0;
}

} // namespace

// One package on its way: the request, its callback and what has been read of the answer.
struct HttpPackageClient::Exchange
{
    // A chunked answer goes from Head to ChunkSize, then round ChunkData, ChunkEnd and ChunkSize
    // until a chunk of size 0 leads to Trailer. Other answers go from Head to Body or UntilClose.
    enum Stage
    {
        Head,
        Body,        // `remaining` bytes of a Content-Length body
        ChunkSize,
        ChunkData,   // `remaining` bytes of the current chunk
        ChunkEnd,    // the line end after a chunk
        Trailer,
        UntilClose,  // no length given: the body ends with the connection
    };

    // Kept whole until the exchange ends, because a retry writes the same bytes again.
    QByteArray request;
    Done done;
    QTimer* timer = nullptr;
    bool reused = false;
    bool retried = false;

    // Bytes read from the socket but not yet parsed; a header or chunk line may arrive in pieces.
    QByteArray pending;
    Stage stage = Head;
    // Set by the first bytes of an answer, even an interim one; from then on the request is not
    // sent again.
    bool received = false;
    int status = 0;
    qint64 remaining = 0;
    bool keepAlive = true;

    // Resets only what was read of an answer. The request, callback, timer and `retried` carry
    // over to the second attempt.
    void Restart()
    {
        pending.clear();
        stage = Head;
        received = false;
        status = 0;
        remaining = 0;
        keepAlive = true;
    }
};

bool HttpPackageClient::Handles(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("http") && !url.host().isEmpty()
        && QNetworkProxy::applicationProxy().type() == QNetworkProxy::NoProxy;
}

HttpPackageClient::HttpPackageClient(const QUrl& url, int timeoutMs, QObject* parent)
    : QObject(parent)
    , m_url(url)
    , m_timeoutMs(timeoutMs)
{
    // The request target and Host header as Qt's client writes them.
    QUrl::FormattingOptions format(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment
                                   | QUrl::FullyEncoded);
    QUrl copy = url;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    m_target = copy.toEncoded(format);

    const QString hostName = url.host();
    QHostAddress address;
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 8080 becomes "[::1]:8080".
    if (address.setAddress(hostName))
        m_host = address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + hostName.toLatin1() + ']'
                                                                      : hostName.toLatin1();
    else
        m_host = QUrl::toAce(hostName);
    if (url.port() != -1)
        m_host += ':' + QByteArray::number(url.port());
}

HttpPackageClient::~HttpPackageClient()
{
    // Nothing may reach us while the sockets go down with us; unfinished callbacks are dropped.
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Must come before abort(), whose disconnected signal would otherwise run OnClosed, and
        // with it a callback or a new connection.
        socket->disconnect(this);
        socket->abort();
    }
    m_busy.clear();
    m_idle.clear();
}

QByteArray HttpPackageClient::RequestBytes(const QByteArray& body, const QByteArray& contentType) const
{
    QByteArray request;
    // The fixed text comes to 84 bytes, so 128 leaves room for the digits of the length and the
    // buffer need not grow while the body is appended.
    request.reserve(m_target.size() + m_host.size() + contentType.size() + body.size() + 128);
    request += "POST " + m_target + " HTTP/1.1\r\nHost: " + m_host + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
    request += body;
    return request;
}

void HttpPackageClient::Post(const QByteArray& body, const QByteArray& contentType, Done done)
{
    auto exchange = std::make_shared<Exchange>();
    exchange->request = RequestBytes(body, contentType);
    exchange->done = std::move(done);
    // One time limit for the whole package, a second connection attempt included.
    exchange->timer = new QTimer(this);
    exchange->timer->setSingleShot(true);
    exchange->timer->setTimerType(Qt::PreciseTimer);
    // A weak reference, so the timer's handler does not keep the request and callback alive once
    // the exchange is over.
    const std::weak_ptr<Exchange> watched = exchange;
    connect(exchange->timer, &QTimer::timeout, this, [this, watched] {
        const std::shared_ptr<Exchange> expired = watched.lock();
        if (!expired)
            return;
        // Looked up by exchange and not by socket, because a retry moves the exchange to another
        // socket.
        for (auto it = m_busy.cbegin(); it != m_busy.cend(); ++it) {
            if (it.value() == expired) {
                // Finish takes the entry out of m_busy, so the iterator must not be used after
                // this call.
                Finish(it.key(), false, QStringLiteral("no answer within %1 ms").arg(m_timeoutMs), false);
                return;
            }
        }
    });
    exchange->timer->start(m_timeoutMs);
    Start(exchange, true);
}

// Tries spare sockets from the most recently parked back, discarding unusable ones. A socket still
// connecting is accepted, since Finish parks connections it has just begun. One with unread bytes
// is not: they would be taken for the start of this answer.
void HttpPackageClient::Start(const std::shared_ptr<Exchange>& exchange, bool allowReuse)
{
    exchange->Restart();
    QTcpSocket* socket = nullptr;
    while (allowReuse && !socket && !m_idle.isEmpty()) {
        QTcpSocket* parked = m_idle.takeLast();
        const QAbstractSocket::SocketState state = parked->state();
        if ((state == QAbstractSocket::ConnectedState || state == QAbstractSocket::ConnectingState
             || state == QAbstractSocket::HostLookupState)
            && parked->bytesAvailable() == 0)
            socket = parked;
        else
            Discard(parked);
    }
    // Also true for a connection opened ahead by Finish, so that one too gets the single retry in
    // OnClosed.
    exchange->reused = socket != nullptr;
    if (!socket)
        socket = Connect();
    // Entered before anything is written: the signal handlers find the exchange through this map
    // and would treat an unlisted socket as a spare.
    m_busy.insert(socket, exchange);
    // What is written while connecting goes out once connected, as one piece; on a connected
    // socket it goes out now, so the server works on it while the caller goes on.
    socket->write(exchange->request);
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->flush();
}

QTcpSocket* HttpPackageClient::Connect()
{
    auto* socket = new QTcpSocket(this);
    // Without this the socket would follow an application proxy set after Handles was asked.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Set once connected, as the option needs an open system socket to act on.
    connect(socket, &QTcpSocket::connected, this, [socket] {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadable(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        OnClosed(socket, QStringLiteral("the server closed the connection"));
    });
    // When the server closes, Qt reports an error and then the disconnect. Whichever handler
    // settles the socket first calls Discard, which cuts off the other.
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
        OnClosed(socket, socket->errorString());
    });
    socket->connectToHost(m_url.host(), static_cast<quint16>(m_url.port(80)));
    return socket;
}

// Runs the stages over whatever has arrived. `continue` goes on to the next stage with the bytes
// left over; `return` waits for more data or follows a Finish.
void HttpPackageClient::OnReadable(QTcpSocket* socket)
{
    // This copy keeps the exchange, and so the reference `x`, alive after Finish drops the map's
    // own.
    const std::shared_ptr<Exchange> exchange = m_busy.value(socket);
    if (!exchange) {
        // A parked connection has nothing to say; whatever comes makes it unusable.
        m_idle.removeAll(socket);
        Discard(socket);
        return;
    }
    Exchange& x = *exchange;
    x.received = true;
    x.pending += socket->readAll();
    for (;;) {
        switch (x.stage) {
        case Exchange::Head: {
            const int end = x.pending.indexOf("\r\n\r\n");
            if (end < 0) {
                if (x.pending.size() > MaxHeaderBytes)
                    Finish(socket, false, QStringLiteral("answer header too long"), false);
                return;
            }
            // Splitting at the line feed leaves a carriage return on the lines, which the later
            // trimmed() calls remove. A missing status field reads as empty and fails the number
            // check.
            const QList<QByteArray> lines = x.pending.left(end).split('\n');
            x.pending.remove(0, end + 4);
            const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
            const QByteArray version = statusLine.value(0);
            bool statusOk = false;
            x.status = statusLine.value(1).toInt(&statusOk);
            if (!version.startsWith("HTTP/1.") || !statusOk || x.status < 100 || x.status > 999) {
                Finish(socket, false, QStringLiteral("malformed answer"), false);
                return;
            }
            // The stage is still Head, so the loop parses the next header block from what is left.
            // 101 counts as final and, being below 200, is reported as not delivered.
            if (x.status < 200 && x.status != 101)
                continue; // an interim answer; the real one follows
            bool hasLength = false;
            bool chunked = false;
            // HTTP/1.1 keeps connections open unless told otherwise, HTTP/1.0 closes them; a
            // Connection header below overrides either.
            x.keepAlive = version != "HTTP/1.0";
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray& line = lines.at(i);
                const int colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed().toLower();
                if (name == "content-length") {
                    if (!ParseSize(value, 10, x.remaining)) {
                        Finish(socket, false, QStringLiteral("malformed answer length"), false);
                        return;
                    }
                    hasLength = true;
                } else if (name == "transfer-encoding") {
                    chunked = value.contains("chunked");
                } else if (name == "connection") {
                    if (value.contains("close"))
                        x.keepAlive = false;
                    else if (value.contains("keep-alive"))
                        x.keepAlive = true;
                }
            }
            // These answers have no body whatever their headers say, and waiting for a stated
            // length would run into the time limit. Chunked goes before a Content-Length, whose
            // value in `remaining` the first chunk size replaces.
            if (x.status == 204 || x.status == 304) {
                x.remaining = 0;
                x.stage = Exchange::Body;
            } else if (chunked) {
                x.stage = Exchange::ChunkSize;
            } else if (hasLength) {
                x.stage = Exchange::Body;
            } else {
                x.stage = Exchange::UntilClose;
                x.keepAlive = false;
            }
            continue;
        }
        case Exchange::Body:
        case Exchange::ChunkData: {
            // With 10 bytes due and 4 pending, 4 are dropped and the method returns with 6 still
            // due. A length of 0 passes straight through and finishes.
            const qint64 take = qMin<qint64>(x.remaining, x.pending.size());
            x.pending.remove(0, static_cast<int>(take));
            x.remaining -= take;
            if (x.remaining > 0)
                return;
            if (x.stage == Exchange::ChunkData) {
                x.stage = Exchange::ChunkEnd;
                continue;
            }
            // Leftover bytes belong to no request, so a socket that has them is not kept.
            Finish(socket, x.status >= 200 && x.status < 300, QStringLiteral("HTTP status %1").arg(x.status),
                   x.keepAlive && x.pending.isEmpty());
            return;
        }
        case Exchange::ChunkSize: {
            const int end = x.pending.indexOf("\r\n");
            if (end < 0) {
                if (x.pending.size() > MaxHeaderBytes)
                    Finish(socket, false, QStringLiteral("malformed chunk"), false);
                return;
            }
            QByteArray line = x.pending.left(end);
            x.pending.remove(0, end + 2);
            // A chunk size may carry an extension: "1a;name=x" is cut to "1a", which is 26 bytes.
            const int extension = line.indexOf(';');
            if (extension >= 0)
                line.truncate(extension);
            if (!ParseSize(line, 16, x.remaining)) {
                Finish(socket, false, QStringLiteral("malformed chunk"), false);
                return;
            }
            x.stage = x.remaining == 0 ? Exchange::Trailer : Exchange::ChunkData;
            continue;
        }
        case Exchange::ChunkEnd:
            // The line end itself may be split between two reads, so both bytes are awaited.
            if (x.pending.size() < 2)
                return;
            x.pending.remove(0, 2);
            x.stage = Exchange::ChunkSize;
            continue;
        case Exchange::Trailer: {
            const int end = x.pending.indexOf("\r\n");
            if (end < 0)
                return;
            x.pending.remove(0, end + 2);
            // A line end at position 0 is the blank line that closes the answer.
            if (end > 0)
                continue; // a trailer field, of no interest
            Finish(socket, x.status >= 200 && x.status < 300, QStringLiteral("HTTP status %1").arg(x.status),
                   x.keepAlive && x.pending.isEmpty());
            return;
        }
        case Exchange::UntilClose:
            x.pending.clear();
            return;
        }
    }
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
    if (exchange->stage == Exchange::UntilClose) {
        Finish(socket, exchange->status >= 200 && exchange->status < 300,
               QStringLiteral("HTTP status %1").arg(exchange->status), false);
        return;
    }
    // A kept connection the server had given up just before our request came: nothing of it
    // was answered, so it goes once more on a connection of its own.
    if (exchange->reused && !exchange->received && !exchange->retried) {
        // Together with the fresh socket that `false` asks for below, this limits the package to
        // one retry: a second failure falls through to Finish. Other spare connections are passed
        // over, as the server may have dropped them too.
        exchange->retried = true;
        m_busy.remove(socket);
        Discard(socket);
        Start(exchange, false);
        return;
    }
    Finish(socket, false, why, false);
}

// Taking the entry out of m_busy is what makes the callback run once: a later call for the same
// socket finds nothing and returns.
void HttpPackageClient::Finish(QTcpSocket* socket, bool delivered, const QString& why, bool keepSocket)
{
    const std::shared_ptr<Exchange> exchange = m_busy.take(socket);
    if (!exchange)
        return;
    exchange->timer->stop();
    // Deleted later, because Finish may be running inside this timer's own timeout signal.
    exchange->timer->deleteLater();
    exchange->timer = nullptr;
    if (keepSocket) {
        Park(socket);
    } else {
        Discard(socket);
        // A server that ends kept connections after so many requests: the next package is
        // likely to come, and finds a connection made while this one's outcome is dealt with.
        if (delivered && !exchange->keepAlive && m_idle.isEmpty())
            Park(Connect());
    }
    // Last: the callback may end the run and destroy this client.
    const Done done = std::move(exchange->done);
    if (done)
        done(delivered, delivered ? QString() : why);
}

// A parked socket keeps its signal handlers, so a close or stray data while it is idle removes it
// from m_idle. With four parked already, a fifth is discarded.
void HttpPackageClient::Park(QTcpSocket* socket)
{
    if (m_idle.size() >= MaxIdleConnections) {
        Discard(socket);
        return;
    }
    m_idle.append(socket);
}

// The caller must have taken the socket out of m_busy and m_idle first. Handlers are cut before
// abort() so that its signals do not re-enter OnClosed, and deletion is deferred because this
// often runs inside one of the socket's own signals.
void HttpPackageClient::Discard(QTcpSocket* socket)
{
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

} // namespace Norvex::Tracking
