#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/HttpAnswerReader_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"

#include <QByteArray>
#include <QString>

namespace Norvex::Tracking {

// The CONNECT exchange that opens a tunnel through an HTTP proxy to the server, on a
// connection to the proxy; and the words the sender's log uses for what a proxy does. Every
// text names the proxy by its address, never with its password.
class ProxyTunnel
{
public:
    enum class Progress
    {
        NeedMore, // the proxy's answer is not complete yet
        Open,     // a 2xx came: what follows on the connection is the server's
        Failed,   // Failure() says why
    };

    // `authority`: the server as host:port, the way CONNECT names it.
    ProxyTunnel(const HttpProxy& proxy, const QByteArray& authority);

    // "CONNECT host:port HTTP/1.1" with its Host header and, when the proxy URL carries
    // credentials, Proxy-Authorization.
    QByteArray Request() const;

    // Takes the proxy's answer as it arrives.
    Progress Read(const QByteArray& bytes);
    // The connection ended before the tunnel opened.
    QString Closed(const QString& why) const;
    const QString& Failure() const { return m_failure; }

    // "proxy unreachable: host:port (why)".
    static QString Unreachable(const HttpProxy& proxy, const QString& why);
    // What a 407 answer means: credentials missing, refused, or of a kind we do not send.
    static QString CredentialsFailure(const HttpProxy& proxy, const HttpAnswerReader& answer);

private:
    HttpProxy m_proxy;
    QByteArray m_authority;
    HttpAnswerReader m_answer;
    QString m_failure;
};

} // namespace Norvex::Tracking
