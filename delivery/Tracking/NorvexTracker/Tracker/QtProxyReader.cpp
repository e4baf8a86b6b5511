#include "Tracking/NorvexTracker/Tracker/QtProxyReader_p.h"

#include <QNetworkProxy>
#include <QUrl>

namespace Norvex::Tracking {

namespace {

const QString Origin = QStringLiteral("the application's Qt proxy");

} // namespace

std::optional<HttpProxy> QtProxyReader::ForServer(const QString& serverUrl)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // Here Qt's system configuration is nothing but the proxy variables, read by Qt's own rules
    // (http_proxy serves https too, upper-case names are not read), and some distributions'
    // Qt turns it on by default, so it says nothing of what the application wants. The
    // variables are read the way curl reads them instead, as the last step.
    if (QNetworkProxyFactory::usesSystemConfiguration())
        return std::nullopt;
#endif
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(serverUrl, QUrl::TolerantMode)));
    if (proxies.isEmpty())
        return std::nullopt;
    const QNetworkProxy& proxy = proxies.first();
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        return HttpProxy::Http(proxy.hostName().toLower(), proxy.port(), proxy.user(), proxy.password());
    case QNetworkProxy::Socks5Proxy:
        return HttpProxy::Unusable(Origin + QStringLiteral(" is a SOCKS5 proxy; only HTTP proxies are supported"));
    case QNetworkProxy::FtpCachingProxy:
        return HttpProxy::Unusable(Origin + QStringLiteral(" is an FTP proxy; only HTTP proxies are supported"));
    case QNetworkProxy::NoProxy:
        // Without a system configuration, NoProxy is also what an application that set nothing
        // has; only the system configuration's answer is a choice of its own.
        if (QNetworkProxyFactory::usesSystemConfiguration())
            return HttpProxy();
        return std::nullopt;
    case QNetworkProxy::DefaultProxy:
        break;
    }
    return std::nullopt;
}

} // namespace Norvex::Tracking
