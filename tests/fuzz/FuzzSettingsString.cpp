// Any settings text: the reader finds exactly what the entry pattern "#KEY=([^#]+)#" finds
// before the first NUL, and building the records from it never crashes.
#include "Tracking/NorvexTracker/Tracker/SettingsString_p.h"
#include "foundation/IApplicationTracker.h"

#include <QRegularExpression>

#include <glog/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using Norvex::Tracking::SettingsString;

namespace {

const std::vector<std::string>& Keys()
{
    static const std::vector<std::string> keys{
        SettingsString::PRODUCT_KEY,     SettingsString::PRODUCT_NAME,
        SettingsString::PRODUCT_VENDOR,  SettingsString::PRODUCT_PACKAGE,
        SettingsString::BUILD_NAME,      SettingsString::PARTNER,
        SettingsString::NXSM_SENDMODE,   SettingsString::NXSM_WAIT_FOR_SEND_ON_INITIALIZE,
        SettingsString::NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE, SettingsString::NXSM_SERVER_URL,
        Norvex::Tracking::IApplicationTracker::USER_ID, Norvex::Tracking::IApplicationTracker::PRODUCT_VERSION};
    return keys;
}

} // namespace

// The first byte picks the key, the rest is the settings text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        FLAGS_minloglevel = google::GLOG_FATAL; // an invalid server address is logged
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const std::string& key = Keys()[data[0] % Keys().size()];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string value;
    const bool found = SettingsString::Find(text, key, value);
    if (found && (value.empty() || value.find('#') != std::string::npos || value.find('\0') != std::string::npos))
        std::abort();

    // Each byte as one character keeps the pattern's meaning byte for byte.
    const std::string searched = text.substr(0, text.find('\0'));
    const QRegularExpression pattern(QStringLiteral("#%1=([^#]+)#").arg(QString::fromStdString(key)));
    const QRegularExpressionMatch match =
        pattern.match(QString::fromLatin1(searched.data(), static_cast<int>(searched.size())));
    if (match.hasMatch() != found || (found && match.captured(1).toLatin1().toStdString() != value))
        std::abort();

    const SettingsString settings(text);
    if (settings.Values().size() != 11)
        std::abort();
    for (const auto& [name, stored] : settings.Values()) {
        std::string direct;
        if (SettingsString::Find(text, name, direct) && direct != stored)
            std::abort();
    }
    (void)settings.InitParams(Norvex::Core::Version{1, 2, 3}, "module");
    (void)settings.ProxySettings();
    (void)settings.CommonParameters();
    (void)settings.WaitForSendOnInitialize();
    (void)settings.WaitForSendOnDeinitialize();
    return 0;
}
