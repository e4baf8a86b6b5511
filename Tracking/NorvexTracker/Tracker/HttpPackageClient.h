#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpSocket;
class QTimer;

namespace Norvex::Tracking {

// Posts packages to a plain-http statistics server over kept-alive connections. Qt's HTTP
// client writes a request's headers and its body separately and without TCP_NODELAY, so on a
// kept connection every package waits for the server's delayed acknowledgement (about 40 ms
// on Linux) before its body leaves. This client writes each request, headers and body, in
// one piece on a socket with TCP_NODELAY set, and reads the answer as HTTP/1.1 frames it.
//
// Every Post ends in exactly one call of its callback, from the event loop and never from
// inside Post, unless the client is destroyed first: then the callbacks are dropped uncalled.
class HttpPackageClient : public QObject
{
    Q_OBJECT

public:
    // true: the server answered with a 2xx status; otherwise `why` tells what went wrong.
    using Done = std::function<void(bool delivered, const QString& why)>;

    // Whether this client can post to `url`: the http scheme, a host, and no application
    // proxy (with one, the requests are left to Qt's client, which speaks to proxies).
    static bool Handles(const QUrl& url);

    HttpPackageClient(const QUrl& url, int timeoutMs, QObject* parent = nullptr);
    ~HttpPackageClient() override;

    // POSTs `body` with the given Content-Type; Content-Length is the body's size.
    void Post(const QByteArray& body, const QByteArray& contentType, Done done);

    // The request as it goes onto the wire (for tests and the bench).
    QByteArray RequestBytes(const QByteArray& body, const QByteArray& contentType) const;

private:
    struct Exchange;

    void Start(const std::shared_ptr<Exchange>& exchange, bool allowReuse);
    QTcpSocket* Connect();
    void OnReadable(QTcpSocket* socket);
    void OnClosed(QTcpSocket* socket, const QString& why);
    void Finish(QTcpSocket* socket, bool delivered, const QString& why, bool keepSocket);
    void Park(QTcpSocket* socket);
    void Discard(QTcpSocket* socket);

    QUrl m_url;
    QByteArray m_target; // path and query as sent
    QByteArray m_host;   // the Host header's value
    int m_timeoutMs;
    QMap<QTcpSocket*, std::shared_ptr<Exchange>> m_busy;
    QList<QTcpSocket*> m_idle;
};

} // namespace Norvex::Tracking
