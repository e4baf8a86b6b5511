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
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "foundation/Version.h"

#include <map>
#include <string>

namespace Norvex::Tracking {

// The host's description of its product: entries "KEY=value", each with "#" directly before
// the key and directly after the value (one "#" between two entries serves both). A value is
// one or more characters other than "#". Only the text before the first NUL is read; keys are
// matched exactly; the first entry of a key wins; anything else is ignored.
class SettingsString
{
public:
    inline static const std::string PRODUCT_KEY{"PRODUCT_KEY"};
    inline static const std::string PRODUCT_NAME{"PRODUCT_NAME"};
    inline static const std::string PRODUCT_VENDOR{"PRODUCT_VENDOR"};
    inline static const std::string PRODUCT_PACKAGE{"PRODUCT_PACKAGE"};
    inline static const std::string BUILD_NAME{"BUILD_NAME"};
    inline static const std::string PARTNER{"PARTNER"};
    inline static const std::string NXSM_SENDMODE{"NXSM_SENDMODE"};
    inline static const std::string NXSM_WAIT_FOR_SEND_ON_INITIALIZE{"NXSM_WAIT_FOR_SEND_ON_INITIALIZE"};
    inline static const std::string NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE{"NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE"};
    // http://host[:port][/prefix/] or https://host[:port][/prefix/] of the statistics server,
    // instead of the built-in one.
    inline static const std::string NXSM_SERVER_URL{"NXSM_SERVER_URL"};
    // Documents one product version's cache folder may hold (a decimal number, 0: no limit);
    // past it the oldest are deleted.
    inline static const std::string NXSM_CACHE_LIMIT{"NXSM_CACHE_LIMIT"};
    // GIVEN, PENDING or REVOKED: the user's consent at Initialize; absent means GIVEN.
    inline static const std::string NXSM_CONSENT{"NXSM_CONSENT"};
    // A PEM file of CA certificates that https trusts besides the system store.
    inline static const std::string NXSM_CA_BUNDLE{"NXSM_CA_BUNDLE"};
    // http://[user:password@]host:port of the HTTP proxy the sender goes through, or DIRECT.
    inline static const std::string NXSM_PROXY{"NXSM_PROXY"};
    inline static const std::string DEFAULT{"DEFAULT"};

    explicit SettingsString(const std::string& text);

    // The value of the leftmost entry of `key` in `text`, as the pattern
    // "#" key "=([^#]+)#" would find it with the key taken literally. Runs in time linear in
    // the text and constant stack, whatever the text holds.
    static bool Find(const std::string& text, const std::string& key, std::string& value);

    // The eleven settings, each with its value or its default; BUILD_NAME falls back to the
    // PRODUCT_NAME value.
    const std::map<std::string, std::string>& Values() const { return m_values; }
    const std::string& Value(const std::string& key) const;

    // The version argument, unless the settings name a product version.
    Norvex::Core::Version ProductVersion(const Norvex::Core::Version& version) const;

    // "BUILD_NAME" and "PARTNER", each only when its value is not empty.
    std::map<std::string, std::string> CommonParameters() const;

    // The init record; an NXSM_CACHE_LIMIT value that is no decimal number from 0 to
    // 2147483647 is logged as an error and the default limit stands. So are values that mean
    // nothing to the tracker (an NXSM_SENDMODE other than INSTANT or LAZY, a wait choice other
    // than TRUE or FALSE, a PRODUCT_VERSION that is no dotted run of numbers): each is read as
    // before, and one error line says what it was taken for.
    NorvexSoftwareStatisticsInitParams InitParams(const Norvex::Core::Version& version,
                                                  const std::string& moduleName) const;

    // Empty when PRODUCT_KEY can name the product's cache folder; otherwise why not ("..",
    // "." or a key with a slash or a backslash would place the folder, its trim and its purge
    // elsewhere than in a folder of its own in the cache location).
    std::string ProductKeyProblem() const;
    // Whether the settings ask to wait for the send after initialising / when deinitialising.
    bool WaitForSendOnInitialize() const;
    bool WaitForSendOnDeinitialize() const;

    // The built-in server, or the one NXSM_SERVER_URL names. A value that names no usable
    // server is logged as an error (its password masked) and leaves no server at all, with
    // `serverUrlError` saying why. NXSM_CA_BUNDLE, made absolute, is the CA bundle.
    NorvexProxySettings ProxySettings() const;

    // The proxy the sender takes to `server`, in this order: NXSM_PROXY; else the host
    // application's Qt proxy as it stands now; else the proxy variables of the environment as
    // curl reads them. An unusable NXSM_PROXY is unusable, never passed over.
    HttpProxy Proxy(const NorvexProxySettings& server) const;

private:
    std::map<std::string, std::string> m_values;
    std::string m_serverUrl;
    bool m_hasServerUrl = false;
    std::string m_cacheLimit;
    bool m_hasCacheLimit = false;
    std::string m_consent;
    bool m_hasConsent = false;
    std::string m_caBundle;
    std::string m_proxy;
    bool m_hasProxy = false;
};

} // namespace Norvex::Tracking
