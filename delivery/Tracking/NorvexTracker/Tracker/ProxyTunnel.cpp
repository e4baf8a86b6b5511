#include "Tracking/NorvexTracker/Tracker/ProxyTunnel_p.h"

namespace Norvex::Tracking {

namespace {

constexpr int ProxyAuthenticationRequired = 407;

} // namespace

ProxyTunnel::ProxyTunnel(const HttpProxy& proxy, const QByteArray& authority)
    : m_proxy(proxy)
    , m_authority(authority)
    , m_answer(0, true)
{
}

QByteArray ProxyTunnel::Request() const
{
    QByteArray request = "CONNECT " + m_authority + " HTTP/1.1\r\nHost: " + m_authority + "\r\n";
    const QByteArray authorization = m_proxy.Authorization();
    if (!authorization.isEmpty())
        request += "Proxy-Authorization: " + authorization + "\r\n";
    request += "\r\n";
    return request;
}

ProxyTunnel::Progress ProxyTunnel::Read(const QByteArray& bytes)
{
    const HttpAnswerReader::Progress progress = m_answer.Read(bytes);
    const int status = m_answer.Status();
    if (progress == HttpAnswerReader::Progress::Failed) {
        m_failure = QStringLiteral("proxy refused the tunnel: %1 sent no HTTP answer to CONNECT (%2)")
                        .arg(m_proxy.Address(), m_answer.Failure());
        return Progress::Failed;
    }
    // A refusal is judged by its header; its body, if any, is not waited for.
    const bool final = status >= 200;
    if (progress == HttpAnswerReader::Progress::NeedMore && !final)
        return Progress::NeedMore;
    if (status == ProxyAuthenticationRequired) {
        m_failure = CredentialsFailure(m_proxy, m_answer);
        return Progress::Failed;
    }
    if (status < 200 || status >= 300) {
        m_failure = QStringLiteral("proxy refused the tunnel: %1 answered %2 to CONNECT %3")
                        .arg(m_proxy.Address())
                        .arg(status)
                        .arg(QString::fromLatin1(m_authority));
        return Progress::Failed;
    }
    // The server speaks only after our TLS hello; anything before it is not the server's.
    if (!m_answer.Rest().isEmpty()) {
        m_failure = QStringLiteral("proxy refused the tunnel: %1 sent more than its answer to CONNECT")
                        .arg(m_proxy.Address());
        return Progress::Failed;
    }
    return Progress::Open;
}

QString ProxyTunnel::Closed(const QString& why) const
{
    return QStringLiteral("proxy refused the tunnel: %1 ended the connection before answering CONNECT (%2)")
        .arg(m_proxy.Address(), why);
}

QString ProxyTunnel::Unreachable(const HttpProxy& proxy, const QString& why)
{
    return QStringLiteral("proxy unreachable: %1 (%2)").arg(proxy.Address(), why);
}

QString ProxyTunnel::CredentialsFailure(const HttpProxy& proxy, const HttpAnswerReader& answer)
{
    // Offers may come in several fields or in one, separated by commas.
    const QList<QByteArray> offers = answer.Headers("proxy-authenticate");
    const QByteArray offered = offers.join(", ");
    const bool basic = offered.isEmpty() || offered.toLower().startsWith("basic") || offered.toLower().contains(", basic");
    if (!basic) {
        const QByteArray scheme = offered.split(' ').value(0);
        return QStringLiteral("proxy wants credentials: %1 asks for %2, and only Basic is supported")
            .arg(proxy.Address(), QString::fromLatin1(scheme));
    }
    if (!proxy.HasCredentials())
        return QStringLiteral("proxy wants credentials: %1 answered 407; give them as http://user:password@%1")
            .arg(proxy.Address());
    return QStringLiteral("proxy refused the credentials: %1 answered 407 to the user and password given")
        .arg(proxy.Address());
}

} // namespace Norvex::Tracking
