/*
 * Runs a scripted HTTP server on the thread's event loop: each accepted socket gets a Connection
 * record in m_connections, and onReadyRead adds incoming bytes to it. It then cuts out whole
 * requests with TakeRequest, picks a script with ChooseAnswer and writes it with Reply, until the
 * buffer holds no complete request. A record ends when its socket disconnects, so code that may
 * have closed a socket looks the record up again. Nothing moves without events, so a test on the
 * same thread must keep the loop running, for which WaitUntil and Drain exist. Scripts are
 * consulted as a request is parsed, so they must be set before it arrives.
 */
#include "support/FakeHttpServer.h"

#include "support/TlsTcpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

namespace Norvex::Testing {

// Parse state of one socket. m_connections holds it as a raw pointer; the disconnected handler
// frees it, or the destructor for sockets still in the map.
struct FakeHttpServer::Connection
{
    // Bytes received but not yet parsed: part of a request, or several sent back to back.
    QByteArray buffer;
    bool stalled = false; // an unanswered request blocks the rest of this connection
};

FakeHttpServer::FakeHttpServer(QObject* parent)
    : QObject(parent)
    , m_server(std::make_unique<QTcpServer>())
{
    Listen();
}

FakeHttpServer::FakeHttpServer(const QString& certificateFile, const QString& keyFile, QObject* parent)
    : QObject(parent)
    , m_tls(true)
{
    // Load needs the concrete type, so the pointer moves into m_server only afterwards. It moves
    // even when loading failed, so that IsListening() and Port() still have an object to ask.
    auto server = std::make_unique<TlsTcpServer>();
    const bool loaded = server->Load(certificateFile, keyFile);
    m_server = std::move(server);
    if (loaded)
        Listen();
}

void FakeHttpServer::Listen()
{
    // A failed listen is not reported here; callers see it through IsListening().
    connect(m_server.get(), &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
    m_server->listen(QHostAddress::LocalHost, 0);
}

bool FakeHttpServer::IsListening() const
{
    return m_server->isListening();
}

QString FakeHttpServer::Scheme() const
{
    return m_tls ? QStringLiteral("https") : QStringLiteral("http");
}

FakeHttpServer::~FakeHttpServer()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        // Disconnected first, because abort() emits disconnected() at once, and that handler would
        // take the entry out of the map during this loop and free the same record.
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.key();
        delete it.value();
    }
}

quint16 FakeHttpServer::Port() const
{
    return m_server->serverPort();
}

QString FakeHttpServer::HostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(Port());
}

void FakeHttpServer::SetAnswers(const QString& path, const QList<Answer>& answers)
{
    // Replaces whatever is left of an earlier script for the path. An empty list sends the path
    // back to the default answer.
    m_pathAnswers.insert(path, answers);
}

void FakeHttpServer::SetAnswer(const QString& path, const Answer& answer)
{
    SetAnswers(path, {answer});
}

void FakeHttpServer::SetAnswerForBody(const QByteArray& needle, const Answer& answer)
{
    // Rules are tried in the order they were added, so the earlier needle wins when a body
    // contains both.
    m_bodyAnswers.append({needle, answer});
}

void FakeHttpServer::SetDefaultAnswer(const Answer& answer)
{
    m_defaultAnswer = answer;
}

int FakeHttpServer::OpenConnections() const
{
    return m_connections.size();
}

int FakeHttpServer::AcceptedConnections() const
{
    return m_accepted;
}

const QList<FakeHttpServer::Request>& FakeHttpServer::Requests() const
{
    return m_requests;
}

QList<FakeHttpServer::Request> FakeHttpServer::RequestsTo(const QString& path) const
{
    QList<Request> result;
    for (const Request& request : m_requests) {
        if (request.path == path)
            result.append(request);
    }
    return result;
}

void FakeHttpServer::Drain(int ms)
{
    bool marker = false;
    QTimer::singleShot(ms, [&marker] { marker = true; });
    // The timer is meant to end the wait; the extra five seconds only keep the deadline from
    // coming first.
    WaitUntil([&marker] { return marker; }, ms + 5000);
}

bool FakeHttpServer::WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The ticks bound each blocking wait, so the deadline is seen even when nothing happens.
    QTimer tick;
    tick.start(10);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // processEvents() leaves deferred deletions alone when no outer event loop runs, so
        // sockets released with deleteLater() would pile up without this call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void FakeHttpServer::onNewConnection()
{
    // One signal can stand for several waiting connections, hence the loop.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // The socket arrives as a child of the server. Without a parent, its lifetime rests on the
        // disconnected handler and the destructor alone.
        socket->setParent(nullptr);
        ++m_accepted;
        m_connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            delete m_connections.take(socket);
            // Not a plain delete: the socket is still emitting the signal that runs this handler.
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket* socket)
{
    // A stalled connection still collects bytes; they are just not parsed.
    if (Connection* connection = m_connections.value(socket))
        connection->buffer += socket->readAll();
    // Looked up afresh each time: an answer that closes the socket may end the connection
    // (and its record) at once.
    while (Connection* connection = m_connections.value(socket)) {
        // A socket closed by the previous answer is no longer in the connected state, so requests
        // still waiting in its buffer go unanswered.
        if (connection->stalled || socket->state() != QAbstractSocket::ConnectedState)
            return;
        // What is no HTTP request at all (a TLS hello, say) gets what real servers answer.
        const QByteArray& buffer = connection->buffer;
        // The first byte decides: HTTP methods start with a capital letter, a TLS handshake record
        // with 0x16. Without this check such input would sit waiting for a blank line. It is not
        // recorded in m_requests.
        if (!buffer.isEmpty() && (buffer.at(0) < 'A' || buffer.at(0) > 'Z')) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        Request request;
        bool keepAlive = true;
        if (!TakeRequest(*connection, request, keepAlive))
            return;
        m_requests.append(request);
        Answer answer = ChooseAnswer(request);
        // Header names are stored in lower case, so the lookup is lowered too, while the answer
        // carries the name as it was configured.
        if (!m_echoedHeader.isEmpty() && answer.mode == Answer::Respond && request.headers.contains(m_echoedHeader.toLower()))
            answer.headers << m_echoedHeader + ": " + request.Header(m_echoedHeader);
        if (answer.mode == Answer::Never)
            connection->stalled = true;
        // Emitted after the request is stored and its answer chosen, but before anything is
        // written: the index is already valid in Requests(), and a slot that changes the scripts
        // affects later requests only.
        emit requestReceived(m_requests.size() - 1);
        if (answer.mode == Answer::Never)
            return;
        Reply(socket, answer, keepAlive);
    }
}

// Cuts one complete request off the front of the buffer. On false the buffer is untouched, so the
// next readyRead simply tries again with more bytes.
bool FakeHttpServer::TakeRequest(Connection& connection, Request& request, bool& keepAlive)
{
    const int headerEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = connection.buffer.left(headerEnd).split('\n');
    QMap<QByteArray, QByteArray> headers;
    for (int i = 1; i < lines.size(); ++i) {
        // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. A repeated header
        // keeps its last value.
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qint64 length = headers.value("content-length", "0").toLongLong();
    // For "POST /a HTTP/1.1", "Content-Length: 5" and the body "hello", the blank line is found at
    // 35, so 35 + 4 + 5 = 44 bytes must be there. A missing or unreadable length counts as 0.
    if (connection.buffer.size() < headerEnd + 4 + length)
        return false;

    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    const int question = target.indexOf('?');
    // "/index.php?x=1" becomes path "/index.php" and query "x=1"; path scripts therefore match
    // whatever the query is.
    request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
    request.headers = headers;
    request.body = connection.buffer.mid(headerEnd + 4, static_cast<int>(length));
    // What remains is the start of the next request on this connection.
    connection.buffer.remove(0, headerEnd + 4 + static_cast<int>(length));

    const QByteArray connectionHeader = headers.value("connection").toLower();
    // HTTP/1.0 closes unless the client asks for keep-alive; other versions stay open unless it
    // asks for close.
    keepAlive = requestLine.value(2) == "HTTP/1.0" ? connectionHeader == "keep-alive"
                                                   : connectionHeader != "close";
    return true;
}

FakeHttpServer::Answer FakeHttpServer::ChooseAnswer(const Request& request)
{
    for (const auto& rule : m_bodyAnswers) {
        if (request.body.contains(rule.first))
            return rule.second;
    }
    auto it = m_pathAnswers.find(request.path);
    if (it == m_pathAnswers.end() || it->isEmpty())
        return m_defaultAnswer;
    // Answers are used up until one is left: with 500 then 200 scripted, the first request gets
    // 500 and all later ones 200.
    return it->size() > 1 ? it->takeFirst() : it->first();
}

// Writes one answer. The closing modes use disconnectFromHost(), which sends pending bytes before
// it closes, so what was written still goes out.
void FakeHttpServer::Reply(QTcpSocket* socket, const Answer& answer, bool keepAlive)
{
    switch (answer.mode) {
    case Answer::Close:
        socket->disconnectFromHost();
        return;
    case Answer::Raw:
        socket->write(answer.body);
        socket->disconnectFromHost();
        return;
    case Answer::RawOpen:
        socket->write(answer.body);
        return;
    case Answer::Endless:
        if (m_connections.contains(socket)) {
            socket->write("HTTP/1.1 200 Scripted\r\nTransfer-Encoding: chunked\r\n\r\n");
            // The chunk size is in hex, so 26 bytes are announced as "1a". The start body must not
            // be empty, because a chunk of size 0 ends a chunked answer.
            socket->write(QByteArray::number(answer.body.size(), 16) + "\r\n" + answer.body + "\r\n");
            // Over TLS only the encrypted bytes leaving tell how far the reader has got.
            if (auto* tlsSocket = qobject_cast<QSslSocket*>(socket))
                connect(tlsSocket, &QSslSocket::encryptedBytesWritten, this, [this, socket] { WriteEndless(socket); });
            else
                connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { WriteEndless(socket); });
            // Fills the socket for the first time; from here on the written signals connected
            // above keep it going.
            WriteEndless(socket);
        }
        return;
    case Answer::Respond:
    case Answer::CloseMidBody:
    case Answer::Never:
        break;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
    head += "Content-Type: text/plain\r\n";
    // The full size is announced for CloseMidBody too: a 10-byte body promises 10 and sends 5, so
    // the client can tell that it was cut.
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (const QByteArray& header : answer.headers)
        head += header + "\r\n";
    const bool close = !keepAlive || answer.mode == Answer::CloseMidBody;
    head += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    socket->write(head);
    if (answer.mode == Answer::CloseMidBody) {
        socket->write(answer.body.left(answer.body.size() / 2));
        socket->disconnectFromHost();
        return;
    }
    socket->write(answer.body);
    if (!answer.stray.isEmpty()) {
        if (answer.strayDelayMs == 0) {
            socket->write(answer.stray);
        } else {
            // With the socket as context the timer is dropped once the socket is deleted; the
            // check inside covers the time between its disconnect and that deletion.
            QTimer::singleShot(answer.strayDelayMs, socket, [this, socket, stray = answer.stray] {
                if (m_connections.contains(socket) && socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(stray);
            });
        }
    }
    // Comes after the stray bytes, so those without a delay are still sent on a closing
    // connection.
    if (close)
        socket->disconnectFromHost();
}

void FakeHttpServer::WriteEndless(QTcpSocket* socket)
{
    // A little ahead of the reader, never more: the point is a client that must stop reading.
    const QByteArray chunk = QByteArray::number(16 * 1024, 16) + "\r\n" + QByteArray(16 * 1024, 'z') + "\r\n";
    // Over TLS, data waits in two places: plain bytes not yet encrypted, and encrypted bytes not
    // yet sent. Both count.
    const auto unsent = [socket] {
        auto* tlsSocket = qobject_cast<QSslSocket*>(socket);
        return socket->bytesToWrite() + (tlsSocket ? tlsSocket->encryptedBytesToWrite() : 0);
    };
    // A chunk is 4 + 2 + 16384 + 2 = 16392 bytes, so the limit is 65568: an empty plain socket
    // takes four chunks, then waits until some have left.
    while (socket->state() == QAbstractSocket::ConnectedState && unsent() < 4 * chunk.size())
        socket->write(chunk);
}

} // namespace Norvex::Testing
