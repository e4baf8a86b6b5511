#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"
#include "Tracking/NorvexTracker/Tracker/INetworkManager_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "Tracking/NorvexTracker/Tracker/TcpConnector_p.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>


namespace Norvex::Tracking {

class HttpPackageClient;

// The statistics server client: packages go to "index.php", the one settings question to
// "get_settings.php". Every request is made once; nothing is retried here, except that a
// request sent on a kept connection that the server had just closed is sent again on a new
// one. Both requests, http or https, go through one HttpPackageClient per server, so the
// settings request's connection (and its TLS handshake) serves the packages too. Every
// outcome is judged and logged here.
//
// A 307 or 308 answer is followed with the same method and body, at most MaxRedirects times
// per request, to the same scheme or from http to https, never from https to http; the time
// limit covers the whole chain. After a 308 chain the endpoint's new address serves the rest
// of the run; a 307 holds for its request alone. Other 3xx answers are failures.
class NetworkManager : public QObject, public virtual INetworkManager
{
    Q_OBJECT
    Q_INTERFACES(Norvex::Tracking::INetworkManager)

public:
    static constexpr int PackageTimeoutMs = 15000;
    static constexpr int SettingsTimeoutMs = 10000;
    // The code held when the settings request fails: network error, HTTP error or time-out.
    static constexpr int RequestFailedCode = 51;
    // How much of the settings answer is read; the code is at its start.
    static constexpr int SettingsAnswerLimit = 64 * 1024;
    // Redirects followed for one request.
    static constexpr int MaxRedirects = 3;

    // `resolver` finds the server's addresses (empty: the system's name service).
    NetworkManager(const NorvexSoftwareStatisticsInitParams& params, const NorvexProxySettings& proxy,
                   TcpConnector::Resolver resolver = {});
    ~NetworkManager() override;

    void SendPackage(const QString& events, std::function<void(bool)> onDone) override;
    void DeliverPackage(const QString& events, std::function<void(PackageResult)> onDone) override;
    void DeliverIdentifiedPackage(const QString& events, const QByteArray& packageId, const QByteArray& eventIds,
                                  std::function<void(PackageResult)> onDone) override;
    void RequestSettings() override;
    bool IsSendingAllowed() override;
    SettingsResult SettingsOutcome() override;
    std::optional<RetryLater> AskedToRetryLater() const override { return m_retryLater; }

    // A package's fate by the answer's HTTP status (0: no valid answer): 2xx delivered; a 4xx
    // other than 408 and 429 refused for good, except 401, 403 and 407, which refuse the
    // sender (its product key, its credentials), not the package; everything else failed for
    // now.
    static PackageResult JudgePackage(int status);

    int ErrorCode() const;
    QString SendUrl() const;
    QString SettingsUrl() const;

    // The code of a settings answer: the first "error_code=" directly followed by a digit;
    // the code is that digit, or two digits when the first is not 0. None when absent.
    static std::optional<int> ReadErrorCode(const QString& answer);

    // The transmitted package around `events`: XML declaration, "package" element, UTF-8.
    static QByteArray PackageBody(const QString& events);

    // How log lines name the server a request went to: "scheme://host:port/prefix/", the
    // request's address without its last path segment, query and user information.
    static QString ServerName(const QUrl& url);

    // What to do with a 3xx answer from `from` after `hops` redirects: follow it to `target`,
    // or fail for `refusal`, which names the status and the Location.
    struct Redirect
    {
        bool follow = false;
        QUrl target;
        QString refusal;
    };
    static Redirect JudgeRedirect(const QUrl& from, int status, const QByteArray& location, int hops);

private:
    enum Endpoint
    {
        SettingsEndpoint,
        PackageEndpoint,
        EndpointCount,
    };
    // The end of one request, after any redirects: the HTTP status (0 when no valid answer
    // came), why it is no success (empty for a 2xx), the body kept, and where it went last.
    struct Reply
    {
        int status = 0;
        QString why;
        QByteArray body;
        QUrl url;
        QByteArray retryAfter; // of a 503 or 429
    };
    using Replied = std::function<void(const Reply& reply)>;
    struct Chain;

    // Posts to the endpoint's address, following redirects; `replied` once from the event loop.
    void Request(Endpoint endpoint, const QByteArray& body, int timeoutMs, int keepBodyBytes, Replied replied,
                 const QByteArray& packageId = {}, const QByteArray& eventIds = {});
    void Hop(const std::shared_ptr<Chain>& chain, const QUrl& url);
    // scheme://host:port of `url`: which client serves it.
    static QString Origin(const QUrl& url);
    // The client for the server of `url`, made when first needed.
    HttpPackageClient* ClientFor(const QUrl& url);

    // Where answers become outcomes and log lines.
    void SettlePackage(const Reply& reply, const std::function<void(PackageResult)>& onDone);
    void SettleSettings(const Reply& reply);
    // Keeps a "try later" the reply carries.
    void NoteRetryLater(const Reply& reply);
    // The one place the failure lines are made: "<what>: <server>: <why>".
    void LogFailure(const char* what, const QUrl& url, const QString& why) const;

    QString m_sendUrl;
    QString m_settingsUrl;
    int m_errorCode;
    // The addresses the endpoints are asked at; a 308 moves one for the rest of the run.
    // Empty when the server's address is unusable; m_unusable then says why.
    QUrl m_endpoints[EndpointCount];
    QString m_unusable;
    // One client per server ("scheme://host:port").
    QMap<QString, HttpPackageClient*> m_clients;
    QString m_configuredOrigin;
    TcpConnector::Resolver m_resolver;
    // Trusted for https besides the system store (the CA bundle of the proxy settings).
    QList<QSslCertificate> m_caCertificates;
    // Direct, or the HTTP proxy the client goes through; unusable: nothing is asked of anyone.
    HttpProxy m_proxy;
    // Whether the host chose the proxy; if not, the environment's choice for each server.
    bool m_proxyChosen = false;
    SettingsResult m_settingsResult = SettingsResult::Allowed;
    std::optional<RetryLater> m_retryLater;
};

} // namespace Norvex::Tracking
