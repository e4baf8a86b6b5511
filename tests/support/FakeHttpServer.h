#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>

#include <functional>

class QTcpSocket;

namespace Norvex::Testing {

// A small scripted HTTP/1.1 server on 127.0.0.1 (port picked by the OS). It records every
// request and answers by script: per path, or per substring of the request body.
class FakeHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QString path;            // "/index.php"
        QString query;           // raw text after '?'
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        QUrlQuery Query() const { return QUrlQuery(query); }
        QByteArray Header(const QByteArray& name) const { return headers.value(name.toLower()); }
    };

    struct Answer
    {
        enum Mode
        {
            Respond,        // status line, headers, body
            Raw,            // `body` written verbatim, then the connection is closed
            Close,          // the connection is closed without an answer
            CloseMidBody,   // headers promise `body`, half of it is sent, then close
            Never,          // the request is kept unanswered for good
        };

        int status = 200;
        QByteArray body;
        Mode mode = Respond;

        static Answer Status(int status, const QByteArray& body = {}) { return {status, body, Respond}; }
        static Answer Text(const QByteArray& body) { return {200, body, Respond}; }
        static Answer RawBytes(const QByteArray& bytes) { return {0, bytes, Raw}; }
        static Answer CloseConnection() { return {0, {}, Close}; }
        static Answer CloseInBody(const QByteArray& body) { return {200, body, CloseMidBody}; }
        static Answer NeverAnswer() { return {0, {}, Never}; }
    };

    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    quint16 Port() const;
    // "127.0.0.1:<port>", the host text of a statistics server address.
    QString HostAndPort() const;

    // Answers for requests to `path`: taken in order, the last one stands for all later ones.
    void SetAnswers(const QString& path, const QList<Answer>& answers);
    void SetAnswer(const QString& path, const Answer& answer);
    // A request whose body contains `needle` gets `answer`, before any path script.
    void SetAnswerForBody(const QByteArray& needle, const Answer& answer);
    // Requests without a script get this; 200 with an empty body unless set.
    void SetDefaultAnswer(const Answer& answer);

    const QList<Request>& Requests() const;
    QList<Request> RequestsTo(const QString& path) const;

    // Runs the event loop until `condition` holds or `timeoutMs` has passed; the condition's
    // last value.
    static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

signals:
    void requestReceived(int index);

private:
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    bool TakeRequest(Connection& connection, Request& request, bool& keepAlive);
    Answer ChooseAnswer(const Request& request);
    void Reply(QTcpSocket* socket, const Answer& answer, bool keepAlive);

    QTcpServer m_server;
    QMap<QTcpSocket*, Connection*> m_connections;
    QList<Request> m_requests;
    QMap<QString, QList<Answer>> m_pathAnswers;
    QList<QPair<QByteArray, Answer>> m_bodyAnswers;
    Answer m_defaultAnswer;
};

} // namespace Norvex::Testing
