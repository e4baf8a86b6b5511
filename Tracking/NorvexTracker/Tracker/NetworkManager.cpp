#include "Tracking/NorvexTracker/Tracker/NetworkManager.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine.h"
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient.h"
#include "Tracking/NorvexTracker/Tracker/ReplyTimeout.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <glog/logging.h>

namespace Norvex::Tracking {

namespace {

const char SendUrlTemplate[] = "%1://%2/index.php?key=%3&version=%4&tracker=%5&cur_time_local=%6";
const char SettingsUrlTemplate[] = "%1://%2/get_settings.php?key=%3&version=%4&tracker=%5";
const char PackageOpening[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"%1\">";
const char PackageClosing[] = "</package>";
const char ContentType[] = "text/xml;charset=utf-8";
const char ErrorCodeKey[] = "error_code=";

bool IsAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

QNetworkRequest MakeRequest(const QString& url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(ContentType));
    // A redirect is an answer like any other, as Qt 5 treats it; Qt 6 would follow it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

} // namespace

NetworkManager::NetworkManager(const NorvexSoftwareStatisticsInitParams& params,
                               const NorvexProxySettings& proxy)
    : m_errorCode(0)
{
    // Built once: every package of a run carries the moment the run set up its client.
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODate);
    m_sendUrl = QString::fromLatin1(SendUrlTemplate)
                    .arg(proxy.scheme, proxy.host, params.productKey, params.productVersion,
                         TrackerVersionString(), now);
    m_settingsUrl = QString::fromLatin1(SettingsUrlTemplate)
                        .arg(proxy.scheme, proxy.host, params.productKey, params.productVersion,
                             TrackerVersionString());

    connect(&m_accessManager, &QNetworkAccessManager::finished, this, &NetworkManager::onFinished);

    // Plain http goes through our own client: Qt's waits for a delayed acknowledgement on
    // every package of a kept connection. https stays with Qt's client.
    const QUrl sendUrl(m_sendUrl, QUrl::TolerantMode);
    if (HttpPackageClient::Handles(sendUrl))
        m_packageClient = new HttpPackageClient(sendUrl, PackageTimeoutMs, this);
}

NetworkManager::~NetworkManager()
{
    // Its unfinished packages' callbacks are dropped uncalled.
    delete m_packageClient;
    m_packageClient = nullptr;
    // Unfinished replies die with the access manager; their callbacks are dropped uncalled.
    disconnect(&m_accessManager, nullptr, this, nullptr);
    m_callbacks.clear();
}

void NetworkManager::SendPackage(const QString& events, std::function<void(bool)> onDone)
{
    const QByteArray body = PackageBody(events);
    if (m_packageClient) {
        m_packageClient->Post(body, QByteArray(ContentType),
                              [onDone = std::move(onDone)](bool delivered, const QString& why) {
                                  if (!delivered)
                                      LOG(ERROR) << "Package not delivered: " << why.toUtf8().constData();
                                  if (onDone)
                                      onDone(delivered);
                              });
        return;
    }
    QNetworkRequest request = MakeRequest(m_sendUrl);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());

    QNetworkReply* reply = m_accessManager.post(request, body);
    new ReplyTimeout(reply, PackageTimeoutMs);
    m_callbacks.insert(reply, std::move(onDone));
}

void NetworkManager::RequestSettings()
{
    // An access manager of its own, so this reply never reaches onFinished.
    QNetworkAccessManager accessManager;
    QNetworkReply* reply = accessManager.post(MakeRequest(m_settingsUrl), QByteArray());
    new ReplyTimeout(reply, SettingsTimeoutMs);

    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    if (reply->error() == QNetworkReply::NoError) {
        const QByteArray answer = reply->readAll();
        // The whole answer, NUL bytes and all: a code after a NUL still counts.
        if (const std::optional<int> code =
                ReadErrorCode(QString::fromUtf8(answer.constData(), answer.size())))
            m_errorCode = *code;
        if (m_errorCode != 0)
            LOG(ERROR) << "Statistics server does not allow sending, error code " << m_errorCode;
    } else {
        m_errorCode = RequestFailedCode;
        LOG(ERROR) << "Settings request failed: " << reply->errorString().toUtf8().constData();
    }
    reply->deleteLater();
}

bool NetworkManager::IsSendingAllowed()
{
    return m_errorCode == 0;
}

int NetworkManager::ErrorCode() const
{
    return m_errorCode;
}

QString NetworkManager::SendUrl() const
{
    return m_sendUrl;
}

QString NetworkManager::SettingsUrl() const
{
    return m_settingsUrl;
}

std::optional<int> NetworkManager::ReadErrorCode(const QString& answer)
{
    const QString key = QString::fromLatin1(ErrorCodeKey);
    for (int at = answer.indexOf(key); at >= 0; at = answer.indexOf(key, at + 1)) {
        const int first = at + key.size();
        if (first >= answer.size() || !IsAsciiDigit(answer.at(first)))
            continue;
        int code = answer.at(first).digitValue();
        if (code != 0 && first + 1 < answer.size() && IsAsciiDigit(answer.at(first + 1)))
            code = code * 10 + answer.at(first + 1).digitValue();
        return code;
    }
    return std::nullopt;
}

QByteArray NetworkManager::PackageBody(const QString& events)
{
    // Encoded piece by piece: a large package is not held once more as a joined text.
    const QByteArray opening = QString::fromLatin1(PackageOpening).arg(TrackerVersionString()).toLatin1();
    const QByteArray documents = events.toUtf8();
    QByteArray body;
    body.reserve(opening.size() + documents.size() + static_cast<int>(sizeof PackageClosing) - 1);
    body.append(opening).append(documents).append(PackageClosing);
    return body;
}

void NetworkManager::onFinished(QNetworkReply* reply)
{
    if (!reply)
        return;
    // Qt reports 4xx and 5xx as errors but not a redirect, which it does not follow here: a
    // package answered that way never reached the server, and deleting its documents would
    // lose them.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    if (!ok) {
        const QString why = reply->error() != QNetworkReply::NoError
            ? reply->errorString()
            : QStringLiteral("HTTP status %1").arg(status);
        LOG(ERROR) << "Package not delivered: " << why.toUtf8().constData();
    }
    // Settle the bookkeeping before the callback runs: the callback may end the run and
    // destroy this object.
    std::function<void(bool)> onDone = m_callbacks.take(reply);
    reply->deleteLater();
    if (onDone)
        onDone(ok);
}

} // namespace Norvex::Tracking
