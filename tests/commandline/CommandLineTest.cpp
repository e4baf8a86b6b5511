/*
 * Checks the positional list of texts that carries start parameters, proxy settings and a folder
 * on a command line, in both directions. The stream operators append entries when writing and take
 * them off the front when reading, so order and number of entries are the contract between the two
 * sides. Further tests cover the conversion of argv into such a list, the version texts, and the
 * NAME=value options that may follow the folder. The sample builders supply the same known values
 * to the tests of the positional list.
 */
#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Norvex::Tracking;

namespace {

// moduleName and sendMode are set although the list does not carry them: the tests can then see
// that they add no entry and that a reader keeps its own values for them.
NorvexSoftwareStatisticsInitParams SampleParams()
{
    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QStringLiteral("key-1");
    params.productName = QStringLiteral("Editor Pro");
    params.moduleName = QStringLiteral("module");
    params.productVendor = QString::fromUtf8("Vendör");
    params.productVersion = QStringLiteral("2.1.0.5");
    params.productPackage = QStringLiteral("DEFAULT");
    params.userIdMd5 = QStringLiteral("md5");
    params.userIdSha1 = QStringLiteral("sha1");
    params.sendMode = NorvexSoftwareStatisticsInitParams::Instant;
    return params;
}

// The flag and the negative port are written as number texts, "1" and "-8".
NorvexProxySettings SampleProxy()
{
    NorvexProxySettings proxy;
    proxy.scheme = QStringLiteral("https");
    proxy.host = QStringLiteral("stats.example:8443");
    proxy.reservedFlag = true;
    proxy.port = -8;
    return proxy;
}

// Seven entries from the parameters, four from the proxy settings and the folder make twelve. The
// order of writing is the order in which they must be read.
QStringList SampleList()
{
    QStringList list;
    list << SampleParams() << SampleProxy() << QStringLiteral("/cache/key-1/2.1.0.5");
    return list;
}

TEST(CommandLine, WritersProduceTwelvePositionalEntries)
{
    EXPECT_EQ(SampleList(),
              (QStringList{"key-1", "Editor Pro", QString::fromUtf8("Vendör"), "2.1.0.5", "DEFAULT", "md5", "sha1",
                           "https", "stats.example:8443", "1", "-8", "/cache/key-1/2.1.0.5"}));
}

// Cuts the list to each length from 0 to 14 and reads it into records marked "before", so a record
// that was left alone can be told from one that was filled.
TEST(CommandLine, ListsOfEveryLengthReadAsTheirEntriesAllow)
{
    const QStringList full = SampleList() << QStringLiteral("extra") << QStringLiteral("more");
    for (int length = 0; length <= full.size(); ++length) {
        QStringList list = full.mid(0, length);
        NorvexSoftwareStatisticsInitParams params;
        params.productKey = QStringLiteral("before");
        NorvexProxySettings proxy;
        proxy.host = QStringLiteral("before");
        list >> params >> proxy;

        // The parameters need 7 entries and the proxy settings 4 more. With 9 entries the
        // parameters are read, the 2 left are too few for the proxy settings, which stay as they
        // were, and the list still ends up empty.
        const bool initRead = length >= 7;
        const bool proxyRead = length >= 11;
        EXPECT_EQ(params.productKey, initRead ? QStringLiteral("key-1") : QStringLiteral("before")) << length;
        EXPECT_EQ(proxy.host, proxyRead ? QStringLiteral("stats.example:8443") : QStringLiteral("before")) << length;
        // From 12 entries on, what starts at index 11 is left over: the folder and whatever
        // follows it.
        EXPECT_EQ(list, length >= 12 ? full.mid(11, length - 11) : QStringList{}) << length;
        // Fields the command line does not carry keep a fresh record's values.
        EXPECT_TRUE(params.moduleName.isNull()) << length;
        EXPECT_EQ(params.sendMode, NorvexSoftwareStatisticsInitParams::Lazy) << length;
    }
}

// An empty field must still take its place in the list. Were the empty vendor dropped, the version
// would be read as the vendor and the later fields would shift with it.
TEST(CommandLine, RoundTripKeepsEveryCarriedFieldAndEmptyPositions)
{
    NorvexSoftwareStatisticsInitParams written = SampleParams();
    written.productVendor.clear();
    written.userIdMd5.clear();
    QStringList list;
    list << written << SampleProxy() << QStringLiteral("folder");

    NorvexSoftwareStatisticsInitParams params;
    NorvexProxySettings proxy;
    list >> params >> proxy;
    ASSERT_EQ(list, QStringList{QStringLiteral("folder")});
    EXPECT_EQ(params.productKey, written.productKey);
    EXPECT_EQ(params.productName, written.productName);
    // A null and an empty QString compare equal, so this holds whichever of the two the reader
    // leaves.
    EXPECT_EQ(params.productVendor, QString());
    EXPECT_EQ(params.productVersion, written.productVersion);
    EXPECT_EQ(params.productPackage, written.productPackage);
    EXPECT_EQ(params.userIdMd5, QString());
    EXPECT_EQ(params.userIdSha1, written.userIdSha1);
    EXPECT_EQ(proxy.scheme, QStringLiteral("https"));
    EXPECT_EQ(proxy.host, QStringLiteral("stats.example:8443"));
    EXPECT_TRUE(proxy.reservedFlag);
    EXPECT_EQ(proxy.port, -8);
}

// The flag is true for a number other than zero, so "2" and "-1" count as set while "yes" does
// not. A port that is no number or does not fit an int, such as 99999999999, reads as 0.
TEST(CommandLine, NumberEntriesThatDoNotParseReadAsZero)
{
    const struct
    {
        const char* flag;
        bool reserved;
        const char* port;
        int portValue;
    } cases[] = {
        {"1", true, "80", 80},   {"2", true, "443", 443}, {"-1", true, "-3", -3},
        {"0", false, "", 0},     {"", false, "x80", 0},   {"yes", false, "99999999999", 0},
    };
    for (const auto& c : cases) {
        QStringList list{"https", "host", QString::fromLatin1(c.flag), QString::fromLatin1(c.port)};
        NorvexProxySettings proxy;
        // Starts from the opposite of the expected flag, so a reader that left the field untouched
        // would fail.
        proxy.reservedFlag = !c.reserved;
        list >> proxy;
        EXPECT_EQ(proxy.reservedFlag, c.reserved) << c.flag;
        EXPECT_EQ(proxy.port, c.portValue) << c.port;
    }
}

TEST(CommandLine, ArgvSkipsTheProgramAndDecodesUtf8)
{
    // The strings own the bytes that argv points into, so storage must neither change nor go away
    // while argv is in use.
    std::vector<std::string> storage{"program", "é", "", "a b"};
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());

    // With a count of 1 there is just the program name, and with 0 not even that; both give an
    // empty list.
    EXPECT_EQ(ArgumentsToList(1, argv.data()), QStringList{});
    EXPECT_EQ(ArgumentsToList(0, argv.data()), QStringList{});
    EXPECT_EQ(ArgumentsToList(4, argv.data()),
              (QStringList{QString::fromUtf8("é"), QString(), QStringLiteral("a b")}));
}

// Texts have four parts: shorter versions are filled up with zeros, and a fifth part is dropped.
TEST(CommandLine, VersionTexts)
{
    EXPECT_EQ(TrackerVersionString(), QStringLiteral("1.0.0.0"));
    EXPECT_EQ(ProductVersionString(Norvex::Core::Version{2, 1}), QStringLiteral("2.1.0.0"));
    EXPECT_EQ(ProductVersionString(Norvex::Core::Version{1, 2, 3, 4, 5}), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(ProductVersionString(Norvex::Core::Version{}), QStringLiteral("0.0.0.0"));
}

TEST(CommandLine, OptionsAfterTheFolderRoundTripAndDefaultsStayOff)
{
    NorvexSoftwareStatisticsInitParams params;
    NorvexProxySettings proxy;
    EXPECT_EQ(SenderOptionEntries(params, proxy), QStringList{}) << "defaults add nothing";

    // Zero is a setting of its own and not the default, so it has to be written out.
    params.cacheLimit = 0;
    // The path holds a space and a "=", so the entry may be split at its first "=" only.
    proxy.caBundle = QStringLiteral("/etc/ca b=1.pem");
    const QStringList entries = SenderOptionEntries(params, proxy);

    NorvexSoftwareStatisticsInitParams readParams;
    NorvexProxySettings readProxy;
    // Unknown names and malformed values are ignored, whatever their place.
    ReadSenderOptions(QStringList{QStringLiteral("LATER=1"), QStringLiteral("NXSM_CACHE_LIMIT=-5")} + entries,
                      readParams, readProxy);
    EXPECT_EQ(readParams.cacheLimit, 0);
    EXPECT_EQ(readProxy.caBundle, proxy.caBundle);

    // A value that is no number leaves the default in place instead of turning into 0.
    NorvexSoftwareStatisticsInitParams untouched;
    ReadSenderOptions({QStringLiteral("NXSM_CACHE_LIMIT=x")}, untouched, readProxy);
    EXPECT_EQ(untouched.cacheLimit, NorvexSoftwareStatisticsInitParams::DefaultCacheLimit);
}

} // namespace
