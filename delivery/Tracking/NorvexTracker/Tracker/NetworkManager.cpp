#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient_p.h"
#include "Tracking/NorvexTracker/Tracker/ReplyTimeout_p.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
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

// Set on a reply of Qt's client when its TLS handshake met certificate errors.
const char TlsErrorsProperty[] = "norvexTlsErrors";

QNetworkRequest MakeRequest(const QString& url, const std::optional<QSslConfiguration>& tls)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(ContentType));
    // A redirect is an answer like any other, as Qt 5 treats it; Qt 6 would follow it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (tls)
        request.setSslConfiguration(*tls);
    return request;
}

void WatchTlsErrors(QNetworkReply* reply)
{
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        reply->setProperty(TlsErrorsProperty, HttpPackageClient::DescribeTlsErrors(errors));
    });
}

// The HTTP status of a reply that carries a whole answer; 0 when it does not (no connection,
// TLS failure, cut short, timed out). Qt reports 4xx and 5xx as content and server errors.
int AnswerStatus(QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const bool statusError = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    const bool answered = error == QNetworkReply::NoError || statusError;
    return answered && ReplyTimeout::TimedOutAfter(reply) == 0 ? status : 0;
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
    } else if (!m_caCertificates.isEmpty()) {
        // Qt's client takes the bundle only in a configuration that names every trusted
        // certificate, the system's too; read once, it serves every request.
        m_accessTls = QSslConfiguration::defaultConfiguration();
        m_accessTls->setCaCertificates(QSslConfiguration::systemCaCertificates() + m_caCertificates);
    }
}

NetworkManager::~NetworkManager()
{
    // Its unfinished requests' callbacks are dropped uncalled.
    delete m_client;
    m_client = nullptr;
    // Unfinished replies die with the access manager; their callbacks are dropped uncalled.
    disconnect(&m_accessManager, nullptr, this, nullptr);
    m_callbacks.clear();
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
    const QByteArray body = PackageBody(events);
    if (m_client) {
        // The answer's body is of no interest: drained, never kept.
        m_client->Post(m_sendTarget, body, QByteArray(ContentType), PackageTimeoutMs, 0,
                       [this, onDone = std::move(onDone)](const HttpPackageClient::Answer& answer) {
                           SettlePackage(answer.status, answer.failure, onDone);
                       });
        return;
    }
    QNetworkRequest request = MakeRequest(m_sendUrl, m_accessTls);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());

    QNetworkReply* reply = m_accessManager.post(request, body);
    new ReplyTimeout(reply, PackageTimeoutMs);
    WatchTlsErrors(reply);
    // Drained as it comes, so a long answer never piles up.
    connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    m_callbacks.insert(reply, std::move(onDone));
}

void NetworkManager::RequestSettings()
{
    if (!m_client) {
        RequestSettingsThroughAccessManager();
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

void NetworkManager::RequestSettingsThroughAccessManager()
{
    // An access manager of its own, so this reply never reaches onFinished.
    QNetworkAccessManager accessManager;
    QNetworkReply* reply = accessManager.post(MakeRequest(m_settingsUrl, m_accessTls), QByteArray());
    new ReplyTimeout(reply, SettingsTimeoutMs);
    WatchTlsErrors(reply);

    QByteArray answer;
    bool enough = false;
    QEventLoop loop;
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        answer += reply->read(SettingsAnswerLimit - answer.size());
        if (answer.size() >= SettingsAnswerLimit && !enough) {
            enough = true;
            loop.quit();
        }
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished() && !enough)
        loop.exec();

    const int status = enough ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : AnswerStatus(reply);
    if (status > 0) {
        answer += reply->read(SettingsAnswerLimit - answer.size());
        SettleSettings(status, QString(), answer);
    } else {
        SettleSettings(0, ReplyFailure(reply), QByteArray());
    }
    disconnect(reply, nullptr, &loop, nullptr);
    reply->abort();
    reply->deleteLater();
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

QString NetworkManager::ReplyFailure(QNetworkReply* reply)
{
    const int timedOut = ReplyTimeout::TimedOutAfter(reply);
    if (timedOut > 0)
        return QStringLiteral("no answer within %1 ms").arg(timedOut);
    const QString tlsErrors = reply->property(TlsErrorsProperty).toString();
    if (!tlsErrors.isEmpty())
        return QStringLiteral("TLS handshake failed: ") + tlsErrors;
    return reply->errorString();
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
    // lose them. The status decides when there is one; Qt's error only when there is none.
    const int status = AnswerStatus(reply);
    const QString failure = status > 0 ? QString() : ReplyFailure(reply);
    // Settle the bookkeeping before the callback runs: the callback may end the run and
    // destroy this object.
    const std::function<void(PackageResult)> onDone = m_callbacks.take(reply);
    reply->deleteLater();
    SettlePackage(status, failure, onDone);
}

} // namespace Norvex::Tracking
