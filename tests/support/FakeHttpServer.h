#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QTcpSocket;

namespace Norvex::Testing {

// A small scripted HTTP/1.1 server on 127.0.0.1 (port picked by the OS), over plain TCP or
// TLS. It records every request and answers by script: per path, or per substring of the
// request body.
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
            RawOpen,        // `body` written verbatim; the connection stays open
            Endless,        // a chunked 200 answer whose chunks never end
        };

        int status = 200;
        QByteArray body;
        Mode mode = Respond;
        // Further header lines of a Respond answer, "Name: value" each.
        QList<QByteArray> headers;
        // Written after the answer: at once when `strayDelayMs` is 0, else that much later.
        QByteArray stray;
        int strayDelayMs = 0;

        static Answer Make(int status, const QByteArray& body, Mode mode)
        {
            Answer answer;
            answer.status = status;
            answer.body = body;
            answer.mode = mode;
            return answer;
        }
        static Answer Status(int status, const QByteArray& body = {}) { return Make(status, body, Respond); }
        static Answer Text(const QByteArray& body) { return Make(200, body, Respond); }
        static Answer RawBytes(const QByteArray& bytes) { return Make(0, bytes, Raw); }
        static Answer CloseConnection() { return Make(0, {}, Close); }
        static Answer CloseInBody(const QByteArray& body) { return Make(200, body, CloseMidBody); }
        static Answer NeverAnswer() { return Make(0, {}, Never); }
        static Answer RawKeepOpen(const QByteArray& bytes) { return Make(0, bytes, RawOpen); }
        static Answer EndlessChunks(const QByteArray& start) { return Make(200, start, Endless); }
        // A 3xx answer to `location`, sent as given.
        static Answer Redirect(int status, const QByteArray& location)
        {
            Answer answer = Make(status, {}, Respond);
            answer.headers << "Location: " + location;
            return answer;
        }
        // A normal answer followed by bytes nobody asked for.
        static Answer WithStray(int status, const QByteArray& body, const QByteArray& stray, int delayMs)
        {
            Answer answer = Make(status, body, Respond);
            answer.stray = stray;
            answer.strayDelayMs = delayMs;
            return answer;
        }
    };

    explicit FakeHttpServer(QObject* parent = nullptr);
    // Speaks TLS with this PEM certificate and key; IsListening() is false when unreadable.
    FakeHttpServer(const QString& certificateFile, const QString& keyFile, QObject* parent = nullptr);
    ~FakeHttpServer() override;

    bool IsListening() const;
    // "http" or "https".
    QString Scheme() const;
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
    // Every Respond answer carries the request's header `name` back, as a server that echoes
    // package ids does (empty: none, the default). Stray bytes are sent as given.
    void SetEchoedHeader(const QByteArray& name) { m_echoedHeader = name; }

    // Connections open now, and all that were ever accepted.
    int OpenConnections() const;
    int AcceptedConnections() const;

    const QList<Request>& Requests() const;
    QList<Request> RequestsTo(const QString& path) const;

    // Runs the event loop until `condition` holds or `timeoutMs` has passed; the condition's
    // last value.
    static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);
    // Runs the event loop for `ms`, for the cases that check that something does not happen.
    static void Drain(int ms);

signals:
    void requestReceived(int index);

private:
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    bool TakeRequest(Connection& connection, Request& request, bool& keepAlive);
    Answer ChooseAnswer(const Request& request);
    void Reply(QTcpSocket* socket, const Answer& answer, bool keepAlive);
    void Listen();
    void WriteEndless(QTcpSocket* socket);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    int m_accepted = 0;
    QMap<QTcpSocket*, Connection*> m_connections;
    QList<Request> m_requests;
    QMap<QString, QList<Answer>> m_pathAnswers;
    QList<QPair<QByteArray, Answer>> m_bodyAnswers;
    Answer m_defaultAnswer;
    QByteArray m_echoedHeader;
};

} // namespace Norvex::Testing
