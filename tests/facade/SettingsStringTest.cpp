#include "Tracking/NorvexTracker/Tracker/SettingsString_p.h"
#include "foundation/Digest.h"
#include "foundation/SslUsage.h"
#include "manager/GlogCapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <random>
// With the sanitizers on, GCC 12 reports false uninitialised uses inside <regex> itself.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <string>

using namespace Norvex::Tracking;
using Params = NorvexSoftwareStatisticsInitParams;

namespace {

using namespace std::string_literals;

struct ReadCase
{
    const char* name;
    std::string text;
    std::string key;
    std::string expected;
};

// Test names show the case, not its bytes.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class SettingsRead : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(SettingsRead, FindsTheFirstCompleteEntryOfTheKey)
{
    const ReadCase& c = GetParam();
    EXPECT_EQ(SettingsString(c.text).Value(c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRead,
    ::testing::Values(
        ReadCase{"SharedHashFirst", "#PRODUCT_KEY=abc#PRODUCT_NAME=Editor#", "PRODUCT_KEY", "abc"},
        ReadCase{"SharedHashSecond", "#PRODUCT_KEY=abc#PRODUCT_NAME=Editor#", "PRODUCT_NAME", "Editor"},
        ReadCase{"NoLeadingHash", "PRODUCT_KEY=abc#PRODUCT_NAME=Editor#", "PRODUCT_KEY", ""},
        ReadCase{"NoClosingHash", "#PRODUCT_KEY=abc#PRODUCT_NAME=Editor", "PRODUCT_NAME", ""},
        ReadCase{"EmptyValue", "#PARTNER=#", "PARTNER", ""},
        ReadCase{"EmptyValueThenEntry", "#PARTNER=#PARTNER=later#", "PARTNER", "later"},
        ReadCase{"RepeatedKey", "#PRODUCT_KEY=first#PRODUCT_KEY=second#", "PRODUCT_KEY", "first"},
        ReadCase{"KeyCase", "#product_key=abc#", "PRODUCT_KEY", ""},
        ReadCase{"KeyIsWholeName", "#XPRODUCT_KEY=a#PRODUCT_KEY_2=b#", "PRODUCT_KEY", ""},
        ReadCase{"BlanksAndEquals", "#PRODUCT_NAME=My Editor = 2#", "PRODUCT_NAME", "My Editor = 2"},
        ReadCase{"LineBreaks", "#PRODUCT_NAME=one\ntwo\r\n#", "PRODUCT_NAME", "one\ntwo\r\n"},
        ReadCase{"Utf8", "#PRODUCT_NAME=\xC3\x89" "diteur#", "PRODUCT_NAME", "\xC3\x89" "diteur"},
        ReadCase{"KeyInsideValue", "#PRODUCT_NAME=a=PRODUCT_KEY=b#", "PRODUCT_KEY", ""},
        ReadCase{"UnknownKeysAround", "junk#OTHER=1#PRODUCT_KEY=k#tail", "PRODUCT_KEY", "k"},
        ReadCase{"BeforeNul", "#PRODUCT_KEY=a#\0#PRODUCT_NAME=b#"s, "PRODUCT_KEY", "a"},
        ReadCase{"AfterNul", "#PRODUCT_KEY=a#\0#PRODUCT_NAME=b#"s, "PRODUCT_NAME", ""},
        ReadCase{"NulInsideValue", "#PRODUCT_KEY=a\0b#"s, "PRODUCT_KEY", ""},
        ReadCase{"UserIdKey", "#USER_ID=alice#", "USER_ID", "alice"},
        ReadCase{"DefaultPackage", "", "PRODUCT_PACKAGE", "DEFAULT"},
        ReadCase{"GivenPackage", "#PRODUCT_PACKAGE=Pro#", "PRODUCT_PACKAGE", "Pro"},
        ReadCase{"BuildNameFromProductName", "#PRODUCT_NAME=Editor#", "BUILD_NAME", "Editor"},
        ReadCase{"BuildNameGiven", "#PRODUCT_NAME=Editor#BUILD_NAME=Nightly#", "BUILD_NAME", "Nightly"},
        ReadCase{"BuildNameWithoutEither", "#PARTNER=p#", "BUILD_NAME", ""}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The reader must behave exactly like the regular expression it replaces, which recurses
// per character and cannot be trusted with long values.
TEST(SettingsFind, AgreesWithTheRegularExpressionOnShortTexts)
{
    const std::regex pattern("#KEY=([^#]+)#", std::regex::ECMAScript);
    const std::string alphabet = "#=KEYx \n"s + '\0' + "\xC3";
    std::mt19937 random(20240506);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            // Now and then a whole "#KEY=" so that entries actually occur.
            if (random() % 6 == 0)
                text += "#KEY=";
            else
                text += alphabet[random() % alphabet.size()];
        }
        const std::string searched = text.substr(0, text.find('\0'));
        std::smatch match;
        const bool expectedFound = std::regex_search(searched, match, pattern);

        std::string value;
        const bool found = SettingsString::Find(text, "KEY", value);
        ASSERT_EQ(found, expectedFound) << text;
        if (found) {
            ASSERT_EQ(value, match[1].str()) << text;
        }
    }
}

TEST(SettingsFind, HugeTextsAreReadWithoutTrouble)
{
    const std::string huge(8 * 1024 * 1024, 'v');
    EXPECT_EQ(SettingsString("#PRODUCT_NAME=" + huge + "#").Value("PRODUCT_NAME"), huge);

    // An entry that never closes, and many empty entries before a real one.
    std::string unclosed = "#PRODUCT_KEY";
    while (unclosed.size() < 4 * 1024 * 1024)
        unclosed += "=PRODUCT_KEY";
    EXPECT_EQ(SettingsString(unclosed).Value("PRODUCT_KEY"), "");

    std::string empties;
    while (empties.size() < 4 * 1024 * 1024)
        empties += "#PARTNER=";
    EXPECT_EQ(SettingsString(empties + "#PARTNER=found#").Value("PARTNER"), "found");
}

TEST(SettingsRecords, FillTheRecordsAndChoices)
{
    const SettingsString settings(
        "#PRODUCT_KEY=k#PRODUCT_NAME=Editor#PRODUCT_VENDOR=Norvex#USER_ID=alice#PRODUCT_VERSION=3.2#"
        "NXSM_SENDMODE=INSTANT#PARTNER=shop#NXSM_WAIT_FOR_SEND_ON_INITIALIZE=TRUE#");
    const Params params = settings.InitParams(Norvex::Core::Version{9, 9}, "Render");
    EXPECT_EQ(params.productKey, QStringLiteral("k"));
    EXPECT_EQ(params.productName, QStringLiteral("Editor"));
    EXPECT_EQ(params.moduleName, QStringLiteral("Render"));
    EXPECT_EQ(params.productVendor, QStringLiteral("Norvex"));
    EXPECT_EQ(params.productVersion, QStringLiteral("3.2.0.0")); // the argument is overridden
    EXPECT_EQ(params.productPackage, QStringLiteral("DEFAULT"));
    EXPECT_EQ(params.userIdMd5.toStdString(), Norvex::Util::MD5("alice"));
    EXPECT_EQ(params.userIdSha1.toStdString(), Norvex::Util::SHA1("alice"));
    EXPECT_EQ(params.sendMode, Params::Instant);
    EXPECT_TRUE(settings.WaitForSendOnInitialize());
    EXPECT_FALSE(settings.WaitForSendOnDeinitialize());
    const std::map<std::string, std::string> common{{"BUILD_NAME", "Editor"}, {"PARTNER", "shop"}};
    EXPECT_EQ(settings.CommonParameters(), common);

    const SettingsString bare("");
    const Params defaults = bare.InitParams(Norvex::Core::Version{4, 5, 6, 7, 8}, "Render");
    EXPECT_EQ(defaults.productVersion, QStringLiteral("4.5.6.7"));
    EXPECT_TRUE(defaults.userIdMd5.isEmpty());
    EXPECT_TRUE(defaults.userIdSha1.isEmpty());
    EXPECT_EQ(defaults.sendMode, Params::Lazy);
    EXPECT_TRUE(bare.CommonParameters().empty());

    const NorvexProxySettings proxy = bare.ProxySettings();
    EXPECT_EQ(proxy.scheme, Norvex::Util::GetDefaultSslUsage() ? QStringLiteral("https") : QStringLiteral("http"));
    EXPECT_EQ(proxy.host, QStringLiteral(NORVEX_TEST_STATISTICS_HOST));
    EXPECT_FALSE(proxy.reservedFlag);
    EXPECT_EQ(proxy.port, 80);

    // The words are matched exactly.
    for (const auto& [text, mode] : std::vector<std::pair<std::string, Params::SendMode>>{
             {"#NXSM_SENDMODE=LAZY#", Params::Lazy},
             {"#NXSM_SENDMODE=instant#", Params::Lazy},
             {"#NXSM_SENDMODE=INSTANT #", Params::Lazy}})
        EXPECT_EQ(SettingsString(text).InitParams({}, "").sendMode, mode) << text;
    EXPECT_FALSE(SettingsString("#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=true#").WaitForSendOnDeinitialize());
    EXPECT_FALSE(SettingsString("#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE #").WaitForSendOnDeinitialize());
    EXPECT_TRUE(SettingsString("#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE#").WaitForSendOnDeinitialize());
}

struct ServerUrlCase
{
    const char* name;
    const char* value;
    bool valid;
    const char* scheme;
    const char* host;
    int port;
    // How an unusable value appears in the error line; null: as given.
    const char* shown = nullptr;
};

// Test names show the case, not its bytes.
void PrintTo(const ServerUrlCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerUrl : public ::testing::TestWithParam<ServerUrlCase>
{
};

TEST_P(ServerUrl, ReplacesTheServerOrLeavesNone)
{
    const ServerUrlCase& c = GetParam();
    const GlogCapture glog;
    const NorvexProxySettings proxy =
        SettingsString(std::string("#NXSM_SERVER_URL=") + c.value + "#").ProxySettings();
    const auto errors = glog.Messages(google::GLOG_ERROR);
    if (c.valid) {
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(proxy.scheme, QLatin1String(c.scheme));
        EXPECT_EQ(proxy.host, QLatin1String(c.host));
        EXPECT_EQ(proxy.port, c.port);
        EXPECT_TRUE(proxy.serverUrlError.isEmpty());
    } else {
        // Never the built-in server in its place: no server at all, and the reason.
        EXPECT_TRUE(proxy.scheme.isEmpty());
        EXPECT_TRUE(proxy.host.isEmpty());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], proxy.serverUrlError.toStdString());
        EXPECT_EQ(errors[0].rfind(std::string("Unusable setting NXSM_SERVER_URL=") + (c.shown ? c.shown : c.value) + ": ", 0), 0u)
            << errors[0];
        EXPECT_EQ(errors[0].find("secret"), std::string::npos);
    }
    EXPECT_FALSE(proxy.reservedFlag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrl,
    ::testing::Values(
        ServerUrlCase{"HttpWithPort", "http://127.0.0.1:8080", true, "http", "127.0.0.1:8080", 8080},
        ServerUrlCase{"HttpsWithoutPort", "https://stats.example.com", true, "https", "stats.example.com", 80},
        ServerUrlCase{"CaseAndSlash", "HTTPS://Stats.Example.com:443/", true, "https", "stats.example.com:443", 443},
        ServerUrlCase{"Ipv6", "http://[::1]:9000", true, "http", "[::1]:9000", 9000},
        // The prefix travels in the host text, which the addresses are made of; it keeps its case.
        ServerUrlCase{"Prefix", "http://Stats.Example:8080/Stats/", true, "http", "stats.example:8080/Stats", 8080},
        ServerUrlCase{"PrefixWithoutSlash", "https://stats.example/a/b%20c", true, "https", "stats.example/a/b%20c", 80},
        ServerUrlCase{"OtherScheme", "ftp://stats.example.com", false, "", "", 0},
        ServerUrlCase{"NoScheme", "stats.example.com", false, "", "", 0},
        ServerUrlCase{"NoHost", "http://", false, "", "", 0},
        ServerUrlCase{"NoHostButPort", "http://:8080/", false, "", "", 0},
        ServerUrlCase{"PortZero", "http://host:0", false, "", "", 0},
        ServerUrlCase{"PortTooLarge", "http://host:65536", false, "", "", 0},
        ServerUrlCase{"PortNotNumber", "http://host:http", false, "", "", 0},
        ServerUrlCase{"TwoPorts", "http://host:80:81", false, "", "", 0},
        ServerUrlCase{"Credentials", "http://user:secret@host/stats/", false, "", "", 0, "http://user:***@host/stats/"},
        ServerUrlCase{"CredentialsWithoutScheme", "user:secret@host", false, "", "", 0, "user:***@host"},
        ServerUrlCase{"DotSegment", "http://host/stats/../admin/", false, "", "", 0},
        ServerUrlCase{"EmptySegment", "http://host//stats/", false, "", "", 0},
        ServerUrlCase{"BadEscape", "http://host/stats%2/", false, "", "", 0},
        ServerUrlCase{"Query", "http://host/?key=1", false, "", "", 0},
        ServerUrlCase{"Blank", "http://ho st", false, "", "", 0},
        ServerUrlCase{"TrailingBlank", "http://host ", false, "", "", 0},
        ServerUrlCase{"BrokenIpv6", "http://[::1", false, "", "", 0},
        ServerUrlCase{"NotIpv6", "http://[zz]:80", false, "", "", 0},
        ServerUrlCase{"Garbage", "\x01<>", false, "", "", 0}),
    [](const ::testing::TestParamInfo<ServerUrlCase>& info) { return std::string(info.param.name); });

TEST(ServerUrlAbsent, KeepsTheDefaultsSilently)
{
    const GlogCapture glog;
    const NorvexProxySettings defaults = SettingsString("").ProxySettings();
    const NorvexProxySettings empty = SettingsString("#NXSM_SERVER_URL=#").ProxySettings();
    EXPECT_EQ(empty.scheme, defaults.scheme);
    EXPECT_EQ(empty.host, defaults.host);
    EXPECT_TRUE(glog.Messages(google::GLOG_ERROR).empty());
}

// The CA bundle reaches the proxy record as an absolute path, since the sender may run in
// another working folder; without the key the record names none.
TEST(CaBundleSetting, FillsTheProxyRecordWithAnAbsolutePath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString present = dir.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile(present).open(QIODevice::WriteOnly));
    const std::string presentEntry = "#NXSM_CA_BUNDLE=" + present.toStdString() + "#";
    const std::string folderEntry = "#NXSM_CA_BUNDLE=" + dir.path().toStdString() + "#";
    const struct
    {
        std::string settings;
        QString bundle;
        bool logged; // a file that cannot be read is told at Initialize too
    } cases[] = {
        {"#NXSM_CA_BUNDLE=/etc/product/ca.pem#", QStringLiteral("/etc/product/ca.pem"), true},
        {"#NXSM_CA_BUNDLE=certs/ca.pem#", QDir::current().absoluteFilePath(QStringLiteral("certs/ca.pem")), true},
        {presentEntry, present, false},
        {folderEntry, dir.path(), true},
        {"#NXSM_CA_BUNDLE=#", QString(), false},
        {"#PRODUCT_KEY=k#", QString(), false},
    };
    for (const auto& c : cases) {
        const GlogCapture glog;
        EXPECT_EQ(SettingsString(c.settings).ProxySettings().caBundle, c.bundle) << c.settings;
        const std::vector<std::string> errors = glog.Messages(google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), c.logged ? 1u : 0u) << c.settings;
        if (c.logged) {
            EXPECT_EQ(errors[0], "The setting NXSM_CA_BUNDLE=" + c.settings.substr(16, c.settings.size() - 17)
                                     + " names no readable file (" + c.bundle.toStdString()
                                     + "); https trusts the system store only");
        }
    }
}

} // namespace

namespace {

TEST(SettingsCacheLimit, ReadsTheLimitAndKeepsTheDefaultForInvalidValues)
{
    const struct
    {
        const char* settings;
        std::int32_t limit;
        bool logged;
    } cases[] = {
        {"", Params::DefaultCacheLimit, false},
        {"#NXSM_CACHE_LIMIT=#", Params::DefaultCacheLimit, false}, // no entry at all
        {"#NXSM_CACHE_LIMIT=250#", 250, false},
        {"#NXSM_CACHE_LIMIT=0#", 0, false},
        {"#NXSM_CACHE_LIMIT=2147483647#", 2147483647, false},
        {"#NXSM_CACHE_LIMIT=2147483648#", Params::DefaultCacheLimit, true},
        {"#NXSM_CACHE_LIMIT=-5#", Params::DefaultCacheLimit, true},
        {"#NXSM_CACHE_LIMIT= 5#", Params::DefaultCacheLimit, true},
        {"#NXSM_CACHE_LIMIT=5k#", Params::DefaultCacheLimit, true},
        {"#NXSM_CACHE_LIMIT=lots#", Params::DefaultCacheLimit, true},
    };
    for (const auto& c : cases) {
        const GlogCapture glog;
        EXPECT_EQ(SettingsString(c.settings).InitParams({}, "m").cacheLimit, c.limit) << c.settings;
        const std::vector<std::string> errors = glog.Messages(google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), c.logged ? 1u : 0u) << c.settings;
        if (c.logged) {
            EXPECT_NE(errors[0].find("NXSM_CACHE_LIMIT"), std::string::npos) << errors[0];
        }
    }
}

} // namespace

namespace {

// A value the tracker has no meaning for leaves the default and is not logged: reading the
// settings cannot fail, and a host's log is not the place for a product's configuration.
TEST(SettingsValues, ValuesWithoutAMeaningLeaveTheDefaultSilently)
{
    const struct
    {
        const char* settings;
        Params::SendMode mode;
        const char* version;
    } cases[] = {
        {"#NXSM_SENDMODE=INSTANT#NXSM_WAIT_FOR_SEND_ON_INITIALIZE=TRUE#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=FALSE#",
         Params::Instant, "9.0.0.0"},
        {"#NXSM_SENDMODE=LAZY#PRODUCT_VERSION=2.1.0.5.7#", Params::Lazy, "2.1.0.5"},
        {"#PRODUCT_VERSION=3#", Params::Lazy, "3.0.0.0"},
        {"#NXSM_SENDMODE=instant#", Params::Lazy, "9.0.0.0"},
        {"#NXSM_SENDMODE=FAST#", Params::Lazy, "9.0.0.0"},
        {"#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=true#", Params::Lazy, "9.0.0.0"},
        {"#NXSM_WAIT_FOR_SEND_ON_INITIALIZE=1#", Params::Lazy, "9.0.0.0"},
        {"#PRODUCT_VERSION=abc#", Params::Lazy, "0.0.0.0"},
        {"#PRODUCT_VERSION=1.2-beta#", Params::Lazy, "1.0.0.0"},
    };
    for (const auto& c : cases) {
        const GlogCapture glog;
        const Params params = SettingsString(c.settings).InitParams(Norvex::Core::Version{9}, "m");
        EXPECT_EQ(params.sendMode, c.mode) << c.settings;
        EXPECT_EQ(params.productVersion.toStdString(), c.version) << c.settings;
        EXPECT_TRUE(glog.Lines().empty()) << c.settings;
    }
}

TEST(SettingsProductKey, NamesOneFolderInsideTheCacheLocation)
{
    for (const char* usable : {"", "#PRODUCT_KEY=ed-42#", "#PRODUCT_KEY=Editor 2.0#", "#PRODUCT_KEY=..x#"})
        EXPECT_EQ(SettingsString(usable).ProductKeyProblem(), "") << usable;
    for (const char* unusable : {"#PRODUCT_KEY=..#", "#PRODUCT_KEY=.#", "#PRODUCT_KEY=../x#", "#PRODUCT_KEY=a/b#",
                                 "#PRODUCT_KEY=/abs#", "#PRODUCT_KEY=a\\b#"})
        EXPECT_NE(SettingsString(unusable).ProductKeyProblem(), "") << unusable;
}

} // namespace
