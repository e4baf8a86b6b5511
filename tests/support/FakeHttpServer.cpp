#include "support/FakeHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace Norvex::Testing {

struct FakeHttpServer::Connection
{
    QByteArray buffer;
    bool stalled = false; // an unanswered request blocks the rest of this connection
};

FakeHttpServer::FakeHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
    m_server.listen(QHostAddress::LocalHost, 0);
}

FakeHttpServer::~FakeHttpServer()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.key();
        delete it.value();
    }
}

quint16 FakeHttpServer::Port() const
{
    return m_server.serverPort();
}

QString FakeHttpServer::HostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(Port());
}

void FakeHttpServer::SetAnswers(const QString& path, const QList<Answer>& answers)
{
    m_pathAnswers.insert(path, answers);
}

void FakeHttpServer::SetAnswer(const QString& path, const Answer& answer)
{
    SetAnswers(path, {answer});
}

void FakeHttpServer::SetAnswerForBody(const QByteArray& needle, const Answer& answer)
{
    m_bodyAnswers.append({needle, answer});
}

void FakeHttpServer::SetDefaultAnswer(const Answer& answer)
{
    m_defaultAnswer = answer;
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
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void FakeHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(nullptr);
        m_connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            delete m_connections.take(socket);
            socket->deleteLater();
        });
    }
}

void FakeHttpServer::onReadyRead(QTcpSocket* socket)
{
    if (Connection* connection = m_connections.value(socket))
        connection->buffer += socket->readAll();
    // Looked up afresh each time: an answer that closes the socket may end the connection
    // (and its record) at once.
    while (Connection* connection = m_connections.value(socket)) {
        if (connection->stalled || socket->state() != QAbstractSocket::ConnectedState)
            return;
        Request request;
        bool keepAlive = true;
        if (!TakeRequest(*connection, request, keepAlive))
            return;
        m_requests.append(request);
        const Answer answer = ChooseAnswer(request);
        if (answer.mode == Answer::Never)
            connection->stalled = true;
        emit requestReceived(m_requests.size() - 1);
        if (answer.mode == Answer::Never)
            return;
        Reply(socket, answer, keepAlive);
    }
}

bool FakeHttpServer::TakeRequest(Connection& connection, Request& request, bool& keepAlive)
{
    const int headerEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = connection.buffer.left(headerEnd).split('\n');
    QMap<QByteArray, QByteArray> headers;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qint64 length = headers.value("content-length", "0").toLongLong();
    if (connection.buffer.size() < headerEnd + 4 + length)
        return false;

    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    const int question = target.indexOf('?');
    request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
    request.headers = headers;
    request.body = connection.buffer.mid(headerEnd + 4, static_cast<int>(length));
    connection.buffer.remove(0, headerEnd + 4 + static_cast<int>(length));

    const QByteArray connectionHeader = headers.value("connection").toLower();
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
    return it->size() > 1 ? it->takeFirst() : it->first();
}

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
    case Answer::Respond:
    case Answer::CloseMidBody:
    case Answer::Never:
        break;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
    head += "Content-Type: text/plain\r\n";
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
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
    if (close)
        socket->disconnectFromHost();
}

} // namespace Norvex::Testing
