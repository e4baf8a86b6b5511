// Delivery from behind an HTTP proxy, end to end: the tracker in this process as a host, the
// real sender program it starts, a test proxy, and a server whose name only the proxy
// resolves. Each way of naming the proxy is tried over the scheme it serves; the sender's log
// must name the proxy and never hold its password, its command line included (the sender logs
// its arguments at verbose level 1).

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "foundation/AppLocations.h"
#include "manager/ManagerTestSupport.h"
#include "support/FakeHttpServer.h"
#include "support/TestCertificates.h"
#include "support/TestProxy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::TestCertificates;
using Norvex::Testing::TestProxy;
using Norvex::Tracking::NorvexApplicationTracker;

namespace {

constexpr int DeliveryDeadlineMs = 30000;
const char User[] = "alice";
// An unusual text, so that finding it in the log cannot be a coincidence.
const char Password[] = "e2e-pr0xy-pw";
// The settings below say "1.2", while the cache folder is looked up under this form with four
// parts.
const QString ProductVersion = QStringLiteral("1.2.0.0");

enum class Naming
{
    Setting,  // NXSM_PROXY
    QtProxy,  // QNetworkProxy::setApplicationProxy in this host
    Variable, // the environment variable `variable`
};

// One row of the table at the end. `variable` is read for Naming::Variable and empty in the other
// rows.
struct RoadCase
{
    const char* name;
    bool tls;
    Naming naming;
    const char* variable;
    const char* password; // the one the sender is given
    const char* logged;   // what the sender's log must say
};

// Found by GoogleTest through its name and signature. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const RoadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyEndToEnd : public ::testing::TestWithParam<RoadCase>
{
protected:
    // Tells the tracker which program to start as the sender. GLOG_v is set in this process
    // because a child inherits its environment.
    void SetUp() override
    {
        Norvex::Core::AppLocations::RegisterComponent("NorvexStatistics", NORVEX_SENDER_PROGRAM);
        qputenv("GLOG_v", "1");
    }

    // The tracker instance and the application proxy belong to the whole process, so they would
    // carry over into the next case. This also runs after a failed ASSERT.
    void TearDown() override
    {
        NorvexApplicationTracker::GetInstance()->Deinitialize();
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        qunsetenv("GLOG_v");
    }

    // The log lies beside the cache folder, not in it: for /x/cache it is /x/NorvexStatistics.log.
    // The text is empty while there is no such file, so a caller can keep polling.
    static QString SenderLog(const QString& key)
    {
        QFile file(QFileInfo(ManagerTestSupport::CacheFolder(key, ProductVersion)).dir().filePath(QStringLiteral("NorvexStatistics.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_P(ProxyEndToEnd, DeliversOnlyThroughTheProxy)
{
    const RoadCase& c = GetParam();
    TestCertificates certificates;
    ASSERT_TRUE(certificates.IsValid()) << certificates.Error().toStdString();
    std::unique_ptr<FakeHttpServer> server = c.tls
        ? std::make_unique<FakeHttpServer>(certificates.Server().certificate, certificates.Server().key)
        : std::make_unique<FakeHttpServer>();
    ASSERT_TRUE(server->IsListening());
    TestProxy proxy;
    ASSERT_TRUE(proxy.IsListening());
    // Because this name is mapped in the proxy alone, a request that reaches the server must have
    // come through it.
    proxy.MapHost(QLatin1String(TestProxy::OnlyViaProxyHost), QStringLiteral("127.0.0.1"));
    proxy.RequireCredentials(QLatin1String(User), QLatin1String(Password));

    // The scheme is that of the connection to the proxy and stays http when the server speaks
    // https.
    const std::string proxyUrl = "http://" + std::string(User) + ":" + c.password + "@" + proxy.Address().toStdString();
    const QString key = ManagerTestSupport::TestProductKey();
    // Settings are NAME=value pairs between # signs. The # at the end is needed, as NXSM_PROXY may
    // be appended straight after it.
    std::string settings = "#PRODUCT_KEY=" + key.toStdString() + "#PRODUCT_VERSION=1.2#NXSM_SERVER_URL="
        + server->Scheme().toStdString() + "://" + TestProxy::OnlyViaProxyHost + ":" + std::to_string(server->Port())
        + "#NXSM_CA_BUNDLE=" + certificates.CaBundle().toStdString() + "#";
    // Must come before Initialize, where the host settles on its proxy.
    switch (c.naming) {
    case Naming::Setting:
        settings += "NXSM_PROXY=" + proxyUrl + "#";
        break;
    case Naming::QtProxy:
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                                         proxy.Port(), QLatin1String(User), QLatin1String(c.password)));
        break;
    case Naming::Variable:
        qputenv(c.variable, QByteArray::fromStdString(proxyUrl));
        break;
    }

    auto tracker = NorvexApplicationTracker::GetInstance();
    ASSERT_TRUE(tracker->Initialize(settings, Norvex::Core::Version{1}, "Module", "", nullptr));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(tracker->TrackEvent("ThroughTheProxy", {{"index", std::to_string(i)}}));
    if (c.naming == Naming::Variable)
        qunsetenv(c.variable); // the host chose at Initialize; the sender has it from there

    // Compares the texts, not the pointers. It is false for the WrongPassword row alone.
    const bool delivers = QLatin1String(c.password) == QLatin1String(Password);
    const QString folder = ManagerTestSupport::CacheFolder(key, ProductVersion);
    if (delivers) {
        // One request is enough, since several documents may travel together. The empty folder
        // shows that all three events are gone from the cache.
        EXPECT_TRUE(FakeHttpServer::WaitUntil(
            [&] { return server->RequestsTo(QStringLiteral("/index.php")).size() >= 1 && ManagerTestSupport::DocumentPaths(folder).isEmpty(); },
            DeliveryDeadlineMs))
            << SenderLog(key).toStdString();
        EXPECT_FALSE(proxy.Requests().isEmpty());
        if (c.tls) {
            // For https the proxy is asked for a tunnel first, so it sees CONNECT and not the
            // request inside.
            EXPECT_EQ(proxy.Requests().first().method, "CONNECT");
        }
    } else {
        // The refusal has to be in the log before the next checks. Otherwise the server would have
        // no requests simply because the sender had not got that far.
        EXPECT_TRUE(FakeHttpServer::WaitUntil([&] { return SenderLog(key).contains(QLatin1String(c.logged)); },
                                              DeliveryDeadlineMs))
            << SenderLog(key).toStdString();
        EXPECT_TRUE(server->Requests().isEmpty());
        EXPECT_EQ(ManagerTestSupport::DocumentPaths(folder).size(), 3);
    }
    // Wait for the run's last line, then read what it left.
    EXPECT_TRUE(FakeHttpServer::WaitUntil([&] { return SenderLog(key).contains(QLatin1String(c.logged)); },
                                          DeliveryDeadlineMs))
        << SenderLog(key).toStdString();
    const QString log = SenderLog(key);
    // Proves that the arguments really were logged. Without this line the two checks below would
    // pass on a log that lacks them.
    EXPECT_TRUE(log.contains(QLatin1String("argv[12]: ") + folder)) << log.toStdString();
    // Both are checked because they differ in the WrongPassword row: neither the password given
    // nor the one the proxy wants may appear.
    EXPECT_FALSE(log.contains(QLatin1String(c.password))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String(Password))) << log.toStdString();
}

// Ends before the port number, which differs from run to run.
const char Delivered[] = "Through the proxy 127.0.0.1:";

// The last argument turns the row's name into the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Roads, ProxyEndToEnd,
    ::testing::Values(RoadCase{"SettingHttp", false, Naming::Setting, "", Password, Delivered},
                      RoadCase{"SettingHttps", true, Naming::Setting, "", Password, Delivered},
                      RoadCase{"QtProxyHttp", false, Naming::QtProxy, "", Password, Delivered},
                      RoadCase{"QtProxyHttps", true, Naming::QtProxy, "", Password, Delivered},
                      RoadCase{"LowerHttpVariable", false, Naming::Variable, "http_proxy", Password, Delivered},
                      RoadCase{"LowerHttpsVariable", true, Naming::Variable, "https_proxy", Password, Delivered},
                      RoadCase{"UpperHttpsVariable", true, Naming::Variable, "HTTPS_PROXY", Password, Delivered},
                      RoadCase{"WrongPassword", true, Naming::Setting, "", "not-the-pw",
                               "/: proxy refused the credentials: 127.0.0.1:"}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

} // namespace
