#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient_p.h"

#include <QDateTime>
#include <QEventLoop>
#include <QMetaObject>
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

    if (!proxy.caBundle.isEmpty()) {
        m_caCertificates = QSslCertificate::fromPath(proxy.caBundle, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (m_caCertificates.isEmpty())
            LOG(ERROR) << "CA bundle " << proxy.caBundle.toUtf8().constData()
                       << " holds no readable PEM certificate; https trusts the system store only";
    }

    const QUrl sendUrl(m_sendUrl, QUrl::TolerantMode);
    if (HttpPackageClient::Handles(sendUrl)) {
        m_client = new HttpPackageClient(sendUrl, m_caCertificates, this);
        m_sendTarget = HttpPackageClient::Target(sendUrl);
        m_settingsTarget = HttpPackageClient::Target(QUrl(m_settingsUrl, QUrl::TolerantMode));
    }
}

NetworkManager::~NetworkManager()
{
    // Its unfinished requests' callbacks are dropped uncalled.
    delete m_client;
    m_client = nullptr;
}

INetworkManager::PackageResult NetworkManager::JudgePackage(int status)
{
    if (status >= 200 && status < 300)
        return PackageResult::Delivered;
    // Asking again later will not help these; a busy or slow server's 408 and 429 it will.
    if (status >= 400 && status < 500 && status != 408 && status != 429)
        return PackageResult::Refused;
    return PackageResult::Failed;
}

void NetworkManager::SettlePackage(int status, const QString& failure,
                                   const std::function<void(PackageResult)>& onDone)
{
    const PackageResult result = JudgePackage(status);
    if (result != PackageResult::Delivered) {
        const QString why = status > 0 ? QStringLiteral("HTTP status %1").arg(status) : failure;
        LOG(ERROR) << "Package not delivered: " << why.toUtf8().constData();
    }
    if (onDone)
        onDone(result);
}

void NetworkManager::SendPackage(const QString& events, std::function<void(bool)> onDone)
{
    DeliverPackage(events, [onDone = std::move(onDone)](PackageResult result) {
        if (onDone)
            onDone(result == PackageResult::Delivered);
    });
}

void NetworkManager::DeliverPackage(const QString& events, std::function<void(PackageResult)> onDone)
{
    if (!m_client) {
        // Asked on the event loop, as an answer would come: the caller may not expect it inside.
        QMetaObject::invokeMethod(
            this, [this, onDone = std::move(onDone)] { SettlePackage(0, UnusableServer(), onDone); },
            Qt::QueuedConnection);
        return;
    }
    // The answer's body is of no interest: drained, never kept.
    m_client->Post(m_sendTarget, PackageBody(events), QByteArray(ContentType), PackageTimeoutMs, 0,
                   [this, onDone = std::move(onDone)](const HttpPackageClient::Answer& answer) {
                       SettlePackage(answer.status, answer.failure, onDone);
                   });
}

void NetworkManager::RequestSettings()
{
    if (!m_client) {
        SettleSettings(0, UnusableServer(), QByteArray());
        return;
    }
    bool done = false;
    HttpPackageClient::Answer answer;
    QEventLoop loop;
    m_client->Post(m_settingsTarget, QByteArray(), QByteArray(ContentType), SettingsTimeoutMs, SettingsAnswerLimit,
                   [&](const HttpPackageClient::Answer& received) {
                       answer = received;
                       done = true;
                       loop.quit();
                   });
    if (!done)
        loop.exec();
    SettleSettings(answer.status, answer.failure, answer.body);
}

void NetworkManager::SettleSettings(int status, const QString& failure, const QByteArray& answer)
{
    if (status >= 200 && status < 300) {
        // The whole answer read, NUL bytes and all: a code after a NUL still counts.
        if (const std::optional<int> code = ReadErrorCode(QString::fromUtf8(answer.constData(), answer.size())))
            m_errorCode = *code;
        m_settingsResult = m_errorCode == 0 ? SettingsResult::Allowed : SettingsResult::NotAllowed;
        if (m_errorCode != 0)
            LOG(ERROR) << "Statistics server does not allow sending, error code " << m_errorCode;
        return;
    }
    // A redirect is no answer either: it is not followed, so the server was never asked.
    m_errorCode = RequestFailedCode;
    m_settingsResult = SettingsResult::Unreachable;
    const QString why = status > 0 ? QStringLiteral("HTTP status %1").arg(status) : failure;
    LOG(ERROR) << "Settings request failed: " << why.toUtf8().constData();
}

INetworkManager::SettingsResult NetworkManager::SettingsOutcome()
{
    return m_settingsResult;
}

QString NetworkManager::UnusableServer() const
{
    return QStringLiteral("no usable server address: ") + m_sendUrl;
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

} // namespace Norvex::Tracking
