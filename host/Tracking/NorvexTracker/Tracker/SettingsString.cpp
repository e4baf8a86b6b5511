/*
 * Cuts a "#KEY=value#" text into strings once, in the constructor; the const methods then turn
 * those strings into typed settings on each call. Values with a plain string default share one
 * map, while the server URL, cache limit, consent, CA bundle and proxy sit in members of their
 * own, most with a flag that tells whether the entry was found. ProxySettings picks the server,
 * and Proxy needs such a server record to choose the way to it. Unusable values end in a default,
 * a log line or an error text kept in the result.
 */
#include "Tracking/NorvexTracker/Tracker/SettingsString_p.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/ServerAddress_p.h"
#include "Tracking/NorvexTracker/Tracker/QtProxyReader_p.h"
#include "foundation/Digest.h"
#include "foundation/IApplicationTracker.h"
#include "foundation/SslUsage.h"

#include <QFileInfo>
#include <QString>

#include <glog/logging.h>

#include <algorithm>
#include <string_view>

namespace Norvex::Tracking {

namespace {

constexpr int DefaultPort = 80;

// Decimal digits only, no sign or blanks, within int32.
bool ParseCacheLimit(const std::string& text, std::int32_t& limit)
{
    // 2147483647 has ten digits, so the length limit lets every valid number in and keeps the sum
    // below within long long. Leading zeros count: "00000000005" is refused although it means 5.
    if (text.empty() || text.size() > 10)
        return false;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // Ten digits can still be too many: "2147483648" gets this far and is refused here.
    if (value > 2147483647LL)
        return false;
    // Written only on success; InitParams relies on a failed parse leaving its default in place.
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
    // Find writes only when it succeeds, so a key without an entry keeps its initial value, as
    // does one with an empty entry: "#PRODUCT_PACKAGE=#" leaves DEFAULT.
    for (auto& [key, value] : m_values) {
        std::string found;
        if (Find(text, key, found))
            value = std::move(found);
    }
    // Must follow the loop, which is what reads PRODUCT_NAME. With neither key set the value stays
    // empty, and CommonParameters leaves it out.
    if (m_values[BUILD_NAME].empty())
        m_values[BUILD_NAME] = m_values[PRODUCT_NAME];
    // These entries are not in m_values, so Value() returns an empty string for their keys. The CA
    // bundle needs no flag: Find never yields an empty value, so an empty member means there was
    // no entry.
    m_hasServerUrl = Find(text, NXSM_SERVER_URL, m_serverUrl);
    m_hasCacheLimit = Find(text, NXSM_CACHE_LIMIT, m_cacheLimit);
    m_hasConsent = Find(text, NXSM_CONSENT, m_consent);
    Find(text, NXSM_CA_BUNDLE, m_caBundle);
    m_hasProxy = Find(text, NXSM_PROXY, m_proxy);
}

bool SettingsString::Find(const std::string& text, const std::string& key, std::string& value)
{
    // Without a NUL, find returns npos and the minimum is the whole size.
    const std::string_view searched(text.data(), std::min(text.find('\0'), text.size()));
    // The leading "#" and the "=" make the key match whole: "#PARTNER=" is not found inside
    // "#MY_PARTNER=x#".
    const std::string opening = "#" + key + "=";
    // An empty value moves the search on by one character, since the "#" that closes it may open
    // the next entry. In "#PARTNER=#PARTNER=abc#" the first opening is at 0 and begin and end are
    // both 9; the search from 1 finds the opening at 9, and characters 18 to 20 give "abc".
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
    // Static, so that the reference returned for an unknown key outlives the call; find, unlike
    // operator[], adds no entry to the map.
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
    // Only digests of the user ID enter the record. Without an ID both stay empty, because hashing
    // an empty string would give a valid-looking digest shared by all such users.
    if (!userId.empty()) {
        params.userIdMd5 = QString::fromStdString(Norvex::Util::MD5(userId));
        params.userIdSha1 = QString::fromStdString(Norvex::Util::SHA1(userId));
    } else {
        params.userIdMd5 = QLatin1String("");
        params.userIdSha1 = QLatin1String("");
    }
    // Other values leave the default, and are not logged: reading the settings cannot fail.
    const std::string& sendMode = Value(NXSM_SENDMODE);
    // The comparison is exact: "instant" leaves the default mode.
    if (sendMode == "INSTANT")
        params.sendMode = NorvexSoftwareStatisticsInitParams::Instant;
    else if (sendMode == "LAZY")
        params.sendMode = NorvexSoftwareStatisticsInitParams::Lazy;
    // The message can print params.cacheLimit as the limit that stays, because a failed parse has
    // not touched it.
    if (m_hasCacheLimit && !ParseCacheLimit(m_cacheLimit, params.cacheLimit)) {
        LOG(ERROR) << "Ignoring the setting " << NXSM_CACHE_LIMIT << "=" << m_cacheLimit
                   << ": it is not a number from 0 (no limit) to 2147483647; the limit stays "
                   << params.cacheLimit;
    }
    // Without the entry the record keeps its own default. The match is case-sensitive, so "given"
    // is logged and becomes Pending.
    if (m_hasConsent) {
        if (m_consent == "GIVEN") {
            params.consent = TrackingConsent::Given;
        } else if (m_consent == "REVOKED") {
            params.consent = TrackingConsent::Revoked;
        } else {
            // A value we cannot read is no consent to send; nor is it a reason to delete.
            if (m_consent != "PENDING")
                LOG(ERROR) << "The setting " << NXSM_CONSENT << "=" << m_consent
                           << " is not GIVEN, PENDING or REVOKED; nothing is sent until it is GIVEN";
            params.consent = TrackingConsent::Pending;
        }
    }
    return params;
}

std::string SettingsString::ProductKeyProblem() const
{
    const std::string& key = Value(PRODUCT_KEY);
    // Only these two whole names are refused here; a key such as "..x" is an ordinary folder name
    // and passes.
    if (key == "." || key == "..")
        return "it is \"" + key + "\", not the name of a folder";
    if (key.find_first_of("/\\") != std::string::npos)
        return "a product key names one folder and holds no \"/\" or \"\\\"";
    return std::string();
}

bool SettingsString::WaitForSendOnInitialize() const
{
    // Anything but the exact text "TRUE" means no wait, a missing entry included.
    return Value(NXSM_WAIT_FOR_SEND_ON_INITIALIZE) == "TRUE";
}

bool SettingsString::WaitForSendOnDeinitialize() const
{
    return Value(NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE) == "TRUE";
}

NorvexProxySettings SettingsString::ProxySettings() const
{
    NorvexProxySettings proxy;
    // The built-in server is filled in first; a usable NXSM_SERVER_URL then replaces its scheme
    // and host, and its port if the URL names one.
    proxy.scheme = Norvex::Util::GetDefaultSslUsage() ? QStringLiteral("https") : QStringLiteral("http");
    proxy.host = QStringLiteral(NORVEX_STATISTICS_HOST);
    proxy.reservedFlag = false;
    proxy.port = DefaultPort;
    if (m_hasServerUrl) {
        const QString url = QString::fromStdString(m_serverUrl);
        QString why;
        if (const std::optional<ServerAddress> address = ServerAddress::Parse(url, &why)) {
            proxy.scheme = address->Scheme();
            proxy.host = address->HostText();
            if (address->Port() != ServerAddress::NoPort)
                proxy.port = address->Port();
        } else {
            // Never the built-in server instead: in a product build that is the vendor's, and
            // the events would go where nobody chose to send them.
            proxy.scheme.clear();
            proxy.host.clear();
            // All three texts go into one arg call, which replaces the markers in a single pass.
            // Chained calls would also replace a marker inside an inserted text, such as the "%2"
            // of a "%2F" in the URL.
            proxy.serverUrlError = QStringLiteral("Unusable setting %1=%2: %3; events are kept, and nothing is sent "
                                                  "until the setting names an http:// or https:// server")
                                       .arg(QString::fromStdString(NXSM_SERVER_URL), ServerAddress::Masked(url), why);
            LOG(ERROR) << proxy.serverUrlError.toStdString();
        }
    }
    // Absolute, because the sender may run in another working folder than the host.
    if (!m_caBundle.empty()) {
        // A relative path is resolved against the host's working folder at the time of this call.
        const QFileInfo bundle(QString::fromStdString(m_caBundle));
        proxy.caBundle = bundle.absoluteFilePath();
        // Told here too: the sender's own line goes only to its log file.
        if (!bundle.isFile() || !bundle.isReadable()) {
            // The path stays in the record even when the file cannot be read.
            LOG(ERROR) << "The setting " << NXSM_CA_BUNDLE << "=" << m_caBundle << " names no readable file ("
                       << proxy.caBundle.toStdString() << "); https trusts the system store only";
        }
    }
    return proxy;
}

HttpProxy SettingsString::Proxy(const NorvexProxySettings& server) const
{
    if (m_hasProxy) {
        return HttpProxy::Parse(QString::fromStdString(m_proxy), HttpProxy::Form::Setting,
                                QStringLiteral("the setting ") + QString::fromStdString(NXSM_PROXY));
    }
    // An empty optional means Qt has no answer for this server, and the environment decides.
    if (const std::optional<HttpProxy> qt = QtProxyReader::ForServer(server.scheme + QStringLiteral("://") + server.host))
        return *qt;
    // The host part of "host[:port]" or "[v6]:port".
    QString host = server.host;
    // "[::1]:8080" gives "::1": the bracket closes at 4, so three characters are taken from 1.
    // "example.org:8080" has one colon and is cut there; a bare "::1" has two and stays whole.
    if (host.startsWith(QLatin1Char('[')))
        host = host.mid(1, host.indexOf(QLatin1Char(']')) - 1);
    else if (host.count(QLatin1Char(':')) == 1)
        host = host.left(host.indexOf(QLatin1Char(':')));
    return HttpProxy::FromEnvironment(server.scheme, host);
}

} // namespace Norvex::Tracking
