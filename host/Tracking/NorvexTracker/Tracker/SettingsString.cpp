#include "Tracking/NorvexTracker/Tracker/SettingsString_p.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/QtProxyReader_p.h"
#include "foundation/Digest.h"
#include "foundation/IApplicationTracker.h"
#include "foundation/SslUsage.h"

#include <QFileInfo>
#include <QString>

#include <glog/logging.h>

#include <algorithm>
#include <string_view>

#include <arpa/inet.h>

namespace Norvex::Tracking {

namespace {

constexpr int DefaultPort = 80;

bool IsHostNameCharacter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char('-')
        || c == QLatin1Char('_');
}

// An IPv6 literal, optionally with a zone ("fe80::1%eth0"). Checked here rather than with
// Qt Network's address class: the host side of the library does not link the network module.
bool IsIpv6Address(const QString& text)
{
    const int zone = text.indexOf(QLatin1Char('%'));
    if (zone == 0 || zone == text.size() - 1)
        return false;
    const QByteArray address = (zone < 0 ? text : text.left(zone)).toLatin1();
    unsigned char bytes[16];
    return !text.isEmpty() && ::inet_pton(AF_INET6, address.constData(), bytes) == 1;
}

bool IsHostName(const QString& host)
{
    return !host.isEmpty() && host.front() != QLatin1Char('.') && host.front() != QLatin1Char('-')
        && std::all_of(host.begin(), host.end(), IsHostNameCharacter);
}

bool ParsePort(const QString& text, int& port)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    port = text.toInt();
    return port >= 1 && port <= 65535;
}

// "http://host[:port]" or "https://host[:port]", optionally with a closing "/"; the host is a
// plain name, an IPv4 address or a bracketed IPv6 address. Nothing else: no user, path,
// query, fragment or blanks.
bool ParseServerUrl(const std::string& text, NorvexProxySettings& proxy)
{
    const QString url = QString::fromStdString(text);
    QString scheme;
    if (url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        scheme = QStringLiteral("http");
    else if (url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        scheme = QStringLiteral("https");
    else
        return false;

    QString authority = url.mid(scheme.size() + 3);
    if (authority.endsWith(QLatin1Char('/')))
        authority.chop(1);

    QString host;
    QString portText;
    bool hasPort = false;
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        host = authority.left(close + 1);
        if (!IsIpv6Address(host.mid(1, host.size() - 2)))
            return false;
        const QString rest = authority.mid(close + 1);
        if (!rest.isEmpty()) {
            if (rest.front() != QLatin1Char(':'))
                return false;
            hasPort = true;
            portText = rest.mid(1);
        }
    } else {
        const int colon = authority.indexOf(QLatin1Char(':'));
        host = colon < 0 ? authority : authority.left(colon);
        if (colon >= 0) {
            hasPort = true;
            portText = authority.mid(colon + 1);
        }
        if (!IsHostName(host))
            return false;
    }

    int port = DefaultPort;
    if (hasPort && !ParsePort(portText, port))
        return false;

    proxy.scheme = scheme;
    // The server addresses have no port of their own, so the port travels with the host.
    proxy.host = host.toLower() + (hasPort ? QLatin1Char(':') + QString::number(port) : QString());
    proxy.port = port;
    return true;
}

// Decimal digits only, no sign or blanks, within int32.
bool ParseCacheLimit(const std::string& text, std::int32_t& limit)
{
    if (text.empty() || text.size() > 10)
        return false;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 2147483647LL)
        return false;
    limit = static_cast<std::int32_t>(value);
    return true;
}

} // namespace

SettingsString::SettingsString(const std::string& text)
    : m_values{
        {PRODUCT_KEY, std::string()},
        {PRODUCT_NAME, std::string()},
        {PRODUCT_VENDOR, std::string()},
        {PRODUCT_PACKAGE, DEFAULT},
        {IApplicationTracker::USER_ID, std::string()},
        {IApplicationTracker::PRODUCT_VERSION, std::string()},
        {BUILD_NAME, std::string()},
        {PARTNER, std::string()},
        {NXSM_SENDMODE, std::string()},
        {NXSM_WAIT_FOR_SEND_ON_INITIALIZE, std::string()},
        {NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE, std::string()},
    }
{
    for (auto& [key, value] : m_values) {
        std::string found;
        if (Find(text, key, found))
            value = std::move(found);
    }
    if (m_values[BUILD_NAME].empty())
        m_values[BUILD_NAME] = m_values[PRODUCT_NAME];
    m_hasServerUrl = Find(text, NXSM_SERVER_URL, m_serverUrl);
    m_hasCacheLimit = Find(text, NXSM_CACHE_LIMIT, m_cacheLimit);
    m_hasConsent = Find(text, NXSM_CONSENT, m_consent);
    Find(text, NXSM_CA_BUNDLE, m_caBundle);
    m_hasProxy = Find(text, NXSM_PROXY, m_proxy);
}

bool SettingsString::Find(const std::string& text, const std::string& key, std::string& value)
{
    const std::string_view searched(text.data(), std::min(text.find('\0'), text.size()));
    const std::string opening = "#" + key + "=";
    for (std::size_t at = searched.find(opening); at != std::string_view::npos;
         at = searched.find(opening, at + 1)) {
        const std::size_t begin = at + opening.size();
        const std::size_t end = searched.find('#', begin);
        // Without a "#" after this opening, no later opening can be closed either.
        if (end == std::string_view::npos)
            return false;
        if (end > begin) {
            value.assign(searched.substr(begin, end - begin));
            return true;
        }
    }
    return false;
}

const std::string& SettingsString::Value(const std::string& key) const
{
    static const std::string none;
    const auto it = m_values.find(key);
    return it == m_values.end() ? none : it->second;
}

Norvex::Core::Version SettingsString::ProductVersion(const Norvex::Core::Version& version) const
{
    const std::string& text = Value(IApplicationTracker::PRODUCT_VERSION);
    return text.empty() ? version : Norvex::Core::Util::VersionFromString(text, ".");
}

std::map<std::string, std::string> SettingsString::CommonParameters() const
{
    std::map<std::string, std::string> parameters;
    for (const std::string* key : {&BUILD_NAME, &PARTNER}) {
        const std::string& value = Value(*key);
        if (!value.empty())
            parameters.emplace(*key, value);
    }
    return parameters;
}

NorvexSoftwareStatisticsInitParams SettingsString::InitParams(const Norvex::Core::Version& version,
                                                              const std::string& moduleName) const
{
    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QString::fromStdString(Value(PRODUCT_KEY));
    params.productName = QString::fromStdString(Value(PRODUCT_NAME));
    params.moduleName = QString::fromStdString(moduleName);
    params.productVendor = QString::fromStdString(Value(PRODUCT_VENDOR));
    params.productVersion = ProductVersionString(ProductVersion(version));
    params.productPackage = QString::fromStdString(Value(PRODUCT_PACKAGE));
    const std::string& userId = Value(IApplicationTracker::USER_ID);
    if (!userId.empty()) {
        params.userIdMd5 = QString::fromStdString(Norvex::Util::MD5(userId));
        params.userIdSha1 = QString::fromStdString(Norvex::Util::SHA1(userId));
    } else {
        params.userIdMd5 = QLatin1String("");
        params.userIdSha1 = QLatin1String("");
    }
    const std::string& sendMode = Value(NXSM_SENDMODE);
    if (sendMode == "INSTANT")
        params.sendMode = NorvexSoftwareStatisticsInitParams::Instant;
    else if (sendMode == "LAZY")
        params.sendMode = NorvexSoftwareStatisticsInitParams::Lazy;
    if (m_hasCacheLimit && !ParseCacheLimit(m_cacheLimit, params.cacheLimit)) {
        LOG(ERROR) << "Ignoring the setting " << NXSM_CACHE_LIMIT << "=" << m_cacheLimit
                   << ": it is not a number from 0 (no limit) to 2147483647; the limit stays "
                   << params.cacheLimit;
    }
    if (m_hasConsent) {
        if (m_consent == "GIVEN") {
            params.consent = TrackingConsent::Given;
        } else if (m_consent == "REVOKED") {
            params.consent = TrackingConsent::Revoked;
        } else {
            // A value we cannot read is no consent to send; nor is it a reason to delete.
            if (m_consent != "PENDING")
                LOG(ERROR) << "The setting " << NXSM_CONSENT
                           << " is not GIVEN, PENDING or REVOKED; nothing is sent until it is GIVEN";
            params.consent = TrackingConsent::Pending;
        }
    }
    return params;
}

bool SettingsString::WaitForSendOnInitialize() const
{
    return Value(NXSM_WAIT_FOR_SEND_ON_INITIALIZE) == "TRUE";
}

bool SettingsString::WaitForSendOnDeinitialize() const
{
    return Value(NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE) == "TRUE";
}

NorvexProxySettings SettingsString::ProxySettings() const
{
    NorvexProxySettings proxy;
    proxy.scheme = Norvex::Util::GetDefaultSslUsage() ? QStringLiteral("https") : QStringLiteral("http");
    proxy.host = QStringLiteral(NORVEX_STATISTICS_HOST);
    proxy.reservedFlag = false;
    proxy.port = DefaultPort;
    if (m_hasServerUrl && !ParseServerUrl(m_serverUrl, proxy)) {
        // The value itself stays out of the log: it may carry credentials.
        LOG(ERROR) << "Ignoring the setting " << NXSM_SERVER_URL
                   << ": it is not http://host[:port] or https://host[:port]";
    }
    // Absolute, because the sender may run in another working folder than the host.
    if (!m_caBundle.empty())
        proxy.caBundle = QFileInfo(QString::fromStdString(m_caBundle)).absoluteFilePath();
    return proxy;
}

HttpProxy SettingsString::Proxy(const NorvexProxySettings& server) const
{
    if (m_hasProxy) {
        return HttpProxy::Parse(QString::fromStdString(m_proxy), HttpProxy::Form::Setting,
                                QStringLiteral("the setting ") + QString::fromStdString(NXSM_PROXY));
    }
    if (const std::optional<HttpProxy> qt = QtProxyReader::ForServer(server.scheme + QStringLiteral("://") + server.host))
        return *qt;
    // The host part of "host[:port]" or "[v6]:port".
    QString host = server.host;
    if (host.startsWith(QLatin1Char('[')))
        host = host.mid(1, host.indexOf(QLatin1Char(']')) - 1);
    else if (host.count(QLatin1Char(':')) == 1)
        host = host.left(host.indexOf(QLatin1Char(':')));
    return HttpProxy::FromEnvironment(server.scheme, host);
}

} // namespace Norvex::Tracking
