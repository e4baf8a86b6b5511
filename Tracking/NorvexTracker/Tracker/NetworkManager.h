#pragma once

#include "Tracking/NorvexTracker/Tracker/INetworkManager.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"

#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QNetworkReply;

namespace Norvex::Tracking {

class HttpPackageClient;

// The statistics server client over Qt Network: packages go to "index.php", the one settings
// question to "get_settings.php". Every request is made once; nothing is retried here, except
// that a package sent on a kept connection that the server had just closed is sent again on a
// new one. Packages to a plain-http server go through HttpPackageClient.
class NetworkManager : public QObject, public virtual INetworkManager
{
    Q_OBJECT
    Q_INTERFACES(Norvex::Tracking::INetworkManager)

public:
    static constexpr int PackageTimeoutMs = 15000;
    static constexpr int SettingsTimeoutMs = 10000;
    // The code held when the settings request fails: network error, HTTP error or time-out.
    static constexpr int RequestFailedCode = 51;

    NetworkManager(const NorvexSoftwareStatisticsInitParams& params, const NorvexProxySettings& proxy);
    ~NetworkManager() override;

    void SendPackage(const QString& events, std::function<void(bool)> onDone) override;
    void RequestSettings() override;
    bool IsSendingAllowed() override;

    int ErrorCode() const;
    QString SendUrl() const;
    QString SettingsUrl() const;

    // The code of a settings answer: the first "error_code=" directly followed by a digit;
    // the code is that digit, or two digits when the first is not 0. None when absent.
    static std::optional<int> ReadErrorCode(const QString& answer);

    // The transmitted package around `events`: XML declaration, "package" element, UTF-8.
    static QByteArray PackageBody(const QString& events);

private slots:
    void onFinished(QNetworkReply* reply);

private:
    QString m_sendUrl;
    QString m_settingsUrl;
    int m_errorCode;
    QNetworkAccessManager m_accessManager;
    QMap<QNetworkReply*, std::function<void(bool)>> m_callbacks;
    // Posts the packages when the server speaks plain http; null otherwise.
    HttpPackageClient* m_packageClient = nullptr;
};

} // namespace Norvex::Tracking
