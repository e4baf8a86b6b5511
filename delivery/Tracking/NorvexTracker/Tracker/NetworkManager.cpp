/*
 * Delivers packages of event documents to a statistics server by HTTP POST and asks that server
 * whether sending is allowed. The constructor builds both addresses and settles the proxy; if the
 * server address or the proxy is unusable, m_unusable holds the reason and both kinds of request
 * fail with it without network work. Otherwise Request wraps the call in a Chain, and Hop posts it
 * through the client for the address's origin, following 307 and 308 redirects until an answer
 * ends the chain. SettlePackage or SettleSettings then turns the final Reply into a result, notes
 * a wait the server asked for and logs a failure. Package calls return at once, while
 * RequestSettings waits in an event loop of its own.
 */
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient_p.h"
#include "Tracking/NorvexTracker/Tracker/RetryAfter_p.h"
#include "Tracking/NorvexTracker/Tracker/ServerAddress_p.h"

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

// QChar::isDigit would also accept the digits of other scripts; an error code is read from ASCII
// digits only.
bool IsAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

// One request on its way through its redirects.
struct NetworkManager::Chain
{
    Endpoint endpoint;
    QByteArray body;
    HttpPackageClient::Identity identity;
    int timeoutMs;
    int keepBodyBytes;
    // Set once in Request and shared by the hops, so redirects cannot stretch the time a request
    // may take. timeoutMs stays at the full value for the first hop and for the time-out message.
    QDeadlineTimer deadline;
    int hops = 0;
    bool permanent = true; // every hop so far was a 308
    Replied replied;
};

NetworkManager::NetworkManager(const NorvexSoftwareStatisticsInitParams& params,
                               const NorvexProxySettings& proxy, TcpConnector::Resolver resolver)
    : m_errorCode(0)
    , m_resolver(std::move(resolver))
{
    // Built once: every package of a run carries the moment the run set up its client.
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODate);
    // The arguments go in with one arg call, which replaces the places in a single pass: a "%1"
    // inside the product key stays as it is. Chained calls would replace it.
    m_sendUrl = QString::fromLatin1(SendUrlTemplate)
                    .arg(proxy.scheme, proxy.host, params.productKey, params.productVersion,
                         TrackerVersionString(), now);
    m_settingsUrl = QString::fromLatin1(SettingsUrlTemplate)
                        .arg(proxy.scheme, proxy.host, params.productKey, params.productVersion,
                             TrackerVersionString());

    if (!proxy.caBundle.isEmpty()) {
        // FixedString takes the path literally, so a "*" or "[" in a directory name is not read as
        // a pattern.
        m_caCertificates = QSslCertificate::fromPath(proxy.caBundle, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (m_caCertificates.isEmpty())
            LOG(ERROR) << "CA bundle " << proxy.caBundle.toUtf8().constData()
                       << " holds no readable PEM certificate; https trusts the system store only";
    }

    // The host checks the address too; a host of another version may not have.
    QString why;
    // Returning early here or at the proxy check leaves m_endpoints empty and creates no client.
    // DeliverIdentifiedPackage and RequestSettings must therefore test m_unusable before they call
    // Request.
    if (!ServerAddress::FromRecord(proxy.scheme, proxy.host, &why)) {
        m_unusable = QStringLiteral("%1://%2: no usable server address: %3")
                         .arg(proxy.scheme, ServerAddress::Masked(proxy.host), why);
        return;
    }

    // The host's choice; without one (a sender started by hand or by an older host), the
    // environment's proxy variables as curl reads them, for each server asked.
    m_proxyChosen = !proxy.httpProxy.isEmpty();
    const QUrl sendUrl(m_sendUrl, QUrl::TolerantMode);
    m_proxy = m_proxyChosen
        ? HttpProxy::Parse(proxy.httpProxy, HttpProxy::Form::Handoff, QStringLiteral("the host's proxy choice"))
        : HttpProxy::FromEnvironment(sendUrl.scheme(), sendUrl.host());
    if (!m_proxy.IsUsable()) {
        // Never around a proxy that was asked for: nothing is sent at all.
        m_unusable = ServerName(sendUrl) + QStringLiteral(": no usable proxy: ") + m_proxy.Problem();
        return;
    }
    if (m_proxy.IsHttp())
        LOG(INFO) << "Through the proxy " << m_proxy.Address().toUtf8().constData();
    m_endpoints[SettingsEndpoint] = QUrl(m_settingsUrl, QUrl::TolerantMode);
    m_endpoints[PackageEndpoint] = sendUrl;
    // The first client made fixes m_configuredOrigin, so this call has to come before any redirect
    // can ask for one. Both addresses share scheme and host, so the settings request uses this
    // client and its kept connections too.
    ClientFor(m_endpoints[PackageEndpoint]);
}

// The clients' callbacks hold a bare pointer to this object. Deleting the clients here, while the
// members still exist, ends those callbacks before the pointer goes stale.
NetworkManager::~NetworkManager()
{
    // Their unfinished requests' callbacks are dropped uncalled.
    qDeleteAll(m_clients);
    m_clients.clear();
}

// Decides whether a package is worth sending again: 204 is Delivered, 404 is Refused, 503 is
// Failed. A redirect that was not followed and status 0, where no complete answer came, also end
// as Failed, so the package is not written off for them.
INetworkManager::PackageResult NetworkManager::JudgePackage(int status)
{
    if (status >= 200 && status < 300)
        return PackageResult::Delivered;
    // Asking again later will not help these; a busy or slow server's 408 and 429 it will.
    // 401, 403 and 407 say who may send, not what: a product the server does not accept
    // keeps its documents, however often it is refused, and none is ever set aside for it.
    if (status >= 400 && status < 500 && status != 408 && status != 429 && status != 401 && status != 403
        && status != 407)
        return PackageResult::Refused;
    return PackageResult::Failed;
}

QString NetworkManager::ServerName(const QUrl& url)
{
    QUrl server = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveFilename);
    if (server.path().isEmpty())
        server.setPath(QStringLiteral("/"));
    server.setPort(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    return server.toString(QUrl::FullyEncoded);
}

void NetworkManager::LogFailure(const char* what, const QUrl& url, const QString& why) const
{
    QString server;
    // The url is empty when the request was given up for m_unusable, whose text already names the
    // server.
    if (!url.isEmpty()) {
        server = ServerName(url);
        const HttpPackageClient* client = m_clients.value(Origin(url));
        // Some failure texts may name the proxy themselves; it is added only when its address is
        // not there yet.
        if (client && client->Proxy().IsHttp() && !why.contains(client->Proxy().Address()))
            server += QStringLiteral(" through the proxy ") + client->Proxy().Address();
        server += QStringLiteral(": ");
    }
    LOG(ERROR) << what << ": " << server.toUtf8().constData() << why.toUtf8().constData();
}

// Decides on one 3xx answer: either follow is set with the target, or refusal says why not. The
// first reason that matches is the one reported. `hops` counts the redirects already followed, so
// after MaxRedirects of them the next one is refused.
NetworkManager::Redirect NetworkManager::JudgeRedirect(const QUrl& from, int status, const QByteArray& location,
                                                       int hops)
{
    Redirect redirect;
    const QString answer = QStringLiteral("HTTP status %1").arg(status);
    if (location.isEmpty()) {
        redirect.refusal = status == 307 || status == 308 ? answer + QStringLiteral(" without a Location") : answer;
        return redirect;
    }
    const QUrl target = from.resolved(QUrl(QString::fromUtf8(location), QUrl::TolerantMode)).adjusted(QUrl::RemoveFragment);
    const bool usable = target.isValid() && !target.host().isEmpty()
        && (target.scheme() == QLatin1String("http") || target.scheme() == QLatin1String("https"));
    // Shown as it goes onto the wire; what a server sends is never logged raw, nor a password.
    const QString shown = usable ? target.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded)
                                 : QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(location), "/:?&=#@[]%"));
    const QString to = answer + QStringLiteral(" to ") + shown;
    if (status != 307 && status != 308)
        redirect.refusal = to + QStringLiteral(": not followed, only 307 and 308 keep the request as it is");
    else if (!usable)
        redirect.refusal = to + QStringLiteral(": not followed, no http or https address");
    else if (!target.userInfo().isEmpty())
        redirect.refusal = to + QStringLiteral(": not followed, the address carries user information");
    else if (from.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http"))
        redirect.refusal = to + QStringLiteral(": not followed from https to http");
    else if (hops >= MaxRedirects)
        redirect.refusal = to + QStringLiteral(": not followed, more than %1 redirects").arg(MaxRedirects);
    else {
        redirect.follow = true;
        redirect.target = target;
    }
    return redirect;
}

QString NetworkManager::Origin(const QUrl& url)
{
    return url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded) + QLatin1Char(':')
        + QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

// Returns the client for the url's origin, making it on first use. The pointer belongs to
// m_clients and may be dropped by a later call once the client is idle, so callers use it at once
// and do not store it.
HttpPackageClient* NetworkManager::ClientFor(const QUrl& url)
{
    const QString origin = Origin(url);
    if (HttpPackageClient* client = m_clients.value(origin))
        return client;
    if (m_clients.isEmpty())
        m_configuredOrigin = origin;
    // Servers that redirect to ever new ones: those with nothing under way go, the configured
    // one stays.
    constexpr int MaxClients = 1 + MaxRedirects;
    // One chain visits at most 1 + MaxRedirects origins. Clients with a request under way are
    // spared, as deleting them would drop their callbacks uncalled; if all are busy, the map grows
    // past this number.
    if (m_clients.size() >= MaxClients) {
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (it.key() != m_configuredOrigin && !it.value()->HasRequestsInFlight()) {
                // Possibly inside its own callback.
                it.value()->deleteLater();
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto* client = new HttpPackageClient(url, m_caCertificates, this, m_resolver);
    // A proxy chosen by the host holds for every server. The environment's choice depends on
    // scheme and host, so it is read anew for a redirect's target.
    const HttpProxy proxy = m_proxyChosen ? m_proxy : HttpProxy::FromEnvironment(url.scheme(), url.host());
    if (proxy.IsHttp())
        client->UseProxy(proxy);
    m_clients.insert(origin, client);
    return client;
}

// Starts a chain at the endpoint's current address, which an earlier permanent redirect may have
// moved. `replied` gets the last answer only, not the redirects followed on the way. The chain
// lives as long as a pending callback holds it.
void NetworkManager::Request(Endpoint endpoint, const QByteArray& body, int timeoutMs, int keepBodyBytes,
                             Replied replied, const QByteArray& packageId, const QByteArray& eventIds)
{
    auto chain = std::make_shared<Chain>();
    chain->endpoint = endpoint;
    chain->body = body;
    chain->identity = {packageId, eventIds};
    chain->timeoutMs = timeoutMs;
    chain->keepBodyBytes = keepBodyBytes;
    chain->deadline = QDeadlineTimer(timeoutMs, Qt::PreciseTimer);
    chain->replied = std::move(replied);
    Hop(chain, m_endpoints[endpoint]);
}

// Posts the chain's request to `url` and calls itself for each redirect it follows. Body, content
// type and identity headers go out unchanged on every hop. `url` is captured by value because the
// caller's reference, into m_endpoints or a local Redirect, may not outlive the wait.
void NetworkManager::Hop(const std::shared_ptr<Chain>& chain, const QUrl& url)
{
    // The chain's time is the request's: a redirect gets what is left of it.
    const int timeoutMs = chain->hops == 0 ? chain->timeoutMs : static_cast<int>(qMax<qint64>(1, chain->deadline.remainingTime()));
    ClientFor(url)->Post(
        HttpPackageClient::Target(url), chain->body, QByteArray(ContentType), timeoutMs, chain->keepBodyBytes,
        [this, chain, url](const HttpPackageClient::Answer& answer) {
            Reply reply;
            reply.status = answer.status;
            reply.url = url;
            if (answer.status >= 200 && answer.status < 300) {
                reply.body = answer.body;
            } else if (answer.status >= 300 && answer.status < 400) {
                const Redirect redirect = JudgeRedirect(url, answer.status, answer.location, chain->hops);
                // A redirect that arrives as the time runs out is reported as a time-out with the
                // full time allowed, not with the last hop's share.
                if (redirect.follow && chain->deadline.hasExpired()) {
                    reply.why = QStringLiteral("no answer within %1 ms").arg(chain->timeoutMs);
                } else if (redirect.follow) {
                    LOG(INFO) << "Following HTTP " << answer.status << " from "
                              << url.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toUtf8().constData() << " to "
                              << redirect.target.toString(QUrl::FullyEncoded).toUtf8().constData();
                    ++chain->hops;
                    // Only an unbroken run of 308s from the start moves the endpoint. With 308,
                    // 307, 308 the first target is stored, and the third is not, since it was
                    // reached through a temporary redirect.
                    chain->permanent = chain->permanent && answer.status == 308;
                    if (chain->permanent)
                        m_endpoints[chain->endpoint] = redirect.target;
                    Hop(chain, redirect.target);
                    return;
                } else {
                    reply.why = redirect.refusal;
                }
            } else {
                // Status 0 means no complete answer came, and the client's own failure text takes
                // the place of a status.
                reply.why = answer.status > 0 ? QStringLiteral("HTTP status %1").arg(answer.status) : answer.failure;
                reply.retryAfter = answer.retryAfter;
            }
            const Replied replied = std::move(chain->replied);
            if (replied)
                replied(reply);
        },
        chain->identity);
}

// Keeps the latest readable wait. A missing or unreadable Retry-After leaves the earlier one in
// place, and so does a later success: readers must reckon with askedAtMs to see whether the wait
// is over.
void NetworkManager::NoteRetryLater(const Reply& reply)
{
    if (reply.retryAfter.isEmpty())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (const std::optional<qint64> seconds = RetryAfter::Seconds(reply.retryAfter, now))
        m_retryLater = RetryLater{ServerName(reply.url), *seconds, now};
}

void NetworkManager::SettlePackage(const Reply& reply, const std::function<void(PackageResult)>& onDone)
{
    NoteRetryLater(reply);
    const PackageResult result = JudgePackage(reply.status);
    if (result != PackageResult::Delivered)
        LogFailure("Package not delivered", reply.url, reply.why);
    if (onDone)
        onDone(result);
}

// The interface's DeliverPackage is built on SendPackage; here it is the other way round. Both are
// overridden, so the two do not call each other in a circle. Refused and Failed both come out as
// false.
void NetworkManager::SendPackage(const QString& events, std::function<void(bool)> onDone)
{
    DeliverPackage(events, [onDone = std::move(onDone)](PackageResult result) {
        if (onDone)
            onDone(result == PackageResult::Delivered);
    });
}

void NetworkManager::DeliverPackage(const QString& events, std::function<void(PackageResult)> onDone)
{
    DeliverIdentifiedPackage(events, QByteArray(), QByteArray(), std::move(onDone));
}

void NetworkManager::DeliverIdentifiedPackage(const QString& events, const QByteArray& packageId,
                                              const QByteArray& eventIds, std::function<void(PackageResult)> onDone)
{
    if (!m_unusable.isEmpty()) {
        // Asked on the event loop, as an answer would come: the caller may not expect it inside.
        QMetaObject::invokeMethod(
            this,
            [this, onDone = std::move(onDone)] {
                Reply reply;
                reply.why = m_unusable;
                SettlePackage(reply, onDone);
            },
            Qt::QueuedConnection);
        return;
    }
    // The answer's body is of no interest: drained, never kept.
    Request(
        PackageEndpoint, PackageBody(events), PackageTimeoutMs, 0,
        [this, onDone = std::move(onDone)](const Reply& reply) { SettlePackage(reply, onDone); },
        packageId, eventIds);
}

// Blocks the caller but not the thread's events: the nested loop keeps running timers and sockets,
// so callbacks of packages under way can run before this returns.
void NetworkManager::RequestSettings()
{
    if (!m_unusable.isEmpty()) {
        Reply reply;
        reply.why = m_unusable;
        SettleSettings(reply);
        return;
    }
    bool done = false;
    Reply reply;
    QEventLoop loop;
    // Only SettingsAnswerLimit bytes of the answer are kept; a code that comes after them is not
    // read.
    Request(SettingsEndpoint, QByteArray(), SettingsTimeoutMs, SettingsAnswerLimit, [&](const Reply& received) {
        reply = received;
        done = true;
        loop.quit();
    });
    // A quit before exec has no effect on the loop, so without this test an answer already
    // received would leave it waiting.
    if (!done)
        loop.exec();
    SettleSettings(reply);
}

void NetworkManager::SettleSettings(const Reply& reply)
{
    // A 2xx answer without a readable code leaves m_errorCode as it was. On a first request that
    // is the constructor's 0, which counts as allowed.
    if (reply.status >= 200 && reply.status < 300) {
        // The whole answer read, NUL bytes and all: a code after a NUL still counts.
        if (const std::optional<int> code = ReadErrorCode(QString::fromUtf8(reply.body.constData(), reply.body.size())))
            m_errorCode = *code;
        m_settingsResult = m_errorCode == 0 ? SettingsResult::Allowed : SettingsResult::NotAllowed;
        if (m_errorCode != 0)
            LOG(ERROR) << "Statistics server does not allow sending, error code " << m_errorCode;
        return;
    }
    // A redirect that was not followed is no answer either: the server was never asked.
    NoteRetryLater(reply);
    // IsSendingAllowed looks only at m_errorCode, so a failed request has to store a code there;
    // m_settingsResult tells it apart from a server's refusal.
    m_errorCode = RequestFailedCode;
    m_settingsResult = SettingsResult::Unreachable;
    LogFailure("Settings request failed", reply.url, reply.why);
}

INetworkManager::SettingsResult NetworkManager::SettingsOutcome()
{
    return m_settingsResult;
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

// Returns the code after the first key that a digit follows, at most two digits long:
// "error_code=x error_code=7" gives 7, "error_code=123" gives 12. A leading 0 ends the number, so
// "error_code=05" gives 0. None when no key has a digit behind it.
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

// Joins the opening tag, the documents as they are and the closing tag; `events` must already be
// well-formed XML, as nothing is escaped here.
QByteArray NetworkManager::PackageBody(const QString& events)
{
    // Encoded piece by piece: a large package is not held once more as a joined text.
    const QByteArray opening = QString::fromLatin1(PackageOpening).arg(TrackerVersionString()).toLatin1();
    const QByteArray documents = events.toUtf8();
    QByteArray body;
    // The sum is the exact final size, the closing tag counted without its NUL, so the appends do
    // not reallocate.
    body.reserve(opening.size() + documents.size() + static_cast<int>(sizeof PackageClosing) - 1);
    body.append(opening).append(documents).append(PackageClosing);
    return body;
}

} // namespace Norvex::Tracking
