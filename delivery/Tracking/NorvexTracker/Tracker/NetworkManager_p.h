#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/INetworkManager_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <optional>


namespace Norvex::Tracking {

class HttpPackageClient;

// The statistics server client: packages go to "index.php", the one settings question to
// "get_settings.php". Every request is made once; nothing is retried here, except that a
// request sent on a kept connection that the server had just closed is sent again on a new
// one. Both requests, http or https, go through one HttpPackageClient, so the settings
// request's connection (and its TLS handshake) serves the packages too. Every outcome is
// judged and logged here.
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

    NetworkManager(const NorvexSoftwareStatisticsInitParams& params, const NorvexProxySettings& proxy);
    ~NetworkManager() override;

    void SendPackage(const QString& events, std::function<void(bool)> onDone) override;
    void DeliverPackage(const QString& events, std::function<void(PackageResult)> onDone) override;
    void RequestSettings() override;
    bool IsSendingAllowed() override;
    SettingsResult SettingsOutcome() override;

    // A package's fate by the answer's HTTP status (0: no valid answer): 2xx delivered; a 4xx
    // other than 408 and 429 refused for good; everything else failed for now.
    static PackageResult JudgePackage(int status);

    int ErrorCode() const;
    QString SendUrl() const;
    QString SettingsUrl() const;

    // The code of a settings answer: the first "error_code=" directly followed by a digit;
    // the code is that digit, or two digits when the first is not 0. None when absent.
    static std::optional<int> ReadErrorCode(const QString& answer);

    // The transmitted package around `events`: XML declaration, "package" element, UTF-8.
    static QByteArray PackageBody(const QString& events);

private:
    // The one place where answers become outcomes and log lines. `status` is the HTTP status,
    // 0 when no valid answer came; `failure` then says why.
    void SettlePackage(int status, const QString& failure, const std::function<void(PackageResult)>& onDone);
    void SettleSettings(int status, const QString& failure, const QByteArray& answer);
    // Why nothing is asked of a server whose address is no http or https URL with a host.
    QString UnusableServer() const;

    QString m_sendUrl;
    QString m_settingsUrl;
    int m_errorCode;
    // Carries both requests; null when the server's address is unusable.
    HttpPackageClient* m_client = nullptr;
    QByteArray m_sendTarget;
    QByteArray m_settingsTarget;
    // Trusted for https besides the system store (the CA bundle of the proxy settings).
    QList<QSslCertificate> m_caCertificates;
    SettingsResult m_settingsResult = SettingsResult::Allowed;
};

} // namespace Norvex::Tracking
