// Which proxy the host chooses for its senders, and how the choice reaches them: in the
// sender's environment only, never on its command line.

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"
#include "Tracking/NorvexTracker/Tracker/SettingsString_p.h"
#include "manager/GlogCapture.h"
#include "manager/ManagerTestSupport.h"
#include "manager/RecordingLoggerFactory.h"
#include "manager/SenderStub.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Norvex::Tracking;

namespace {

const char Password[] = "pr0xy-s3cret";

NorvexProxySettings Server(const char* scheme, const char* host)
{
    NorvexProxySettings server;
    server.scheme = QLatin1String(scheme);
    server.host = QLatin1String(host);
    return server;
}

// NXSM_PROXY first, then the application's Qt proxy, then the proxy variables.
TEST(ProxyChoice, SettingThenQtProxyThenEnvironment)
{
    const QNetworkProxy qtProxy(QNetworkProxy::HttpProxy, QStringLiteral("qt.proxy"), 2222, QStringLiteral("bob"),
                                QStringLiteral("qt-pw"));
    const QNetworkProxy socks(QNetworkProxy::Socks5Proxy, QStringLiteral("socks.proxy"), 1080);
    const QNetworkProxy none(QNetworkProxy::NoProxy);
    const struct
    {
        const char* name;
        std::string setting; // the NXSM_PROXY entry, if not empty
        QNetworkProxy qt;
        const char* httpsProxy; // https_proxy, if not empty
        const char* noProxy;    // no_proxy, if not empty
        const char* chosen;     // the handoff text
    } cases[] = {
        {"setting wins", "#NXSM_PROXY=http://alice:pw@set.proxy:1111#", qtProxy, "http://env.proxy:3333", "",
         "http://alice:pw@set.proxy:1111"},
        {"DIRECT wins", "#NXSM_PROXY=DIRECT#", qtProxy, "http://env.proxy:3333", "", "DIRECT"},
        {"no_proxy does not touch the setting", "#NXSM_PROXY=http://set.proxy:1111#", none, "", "*",
         "http://set.proxy:1111"},
        {"unusable setting is not passed over", "#NXSM_PROXY=set.proxy:1111#", qtProxy, "http://env.proxy:3333", "",
         "UNUSABLE"},
        {"Qt proxy next", "", qtProxy, "http://env.proxy:3333", "", "http://bob:qt-pw@qt.proxy:2222"},
        {"Qt SOCKS proxy is unusable", "", socks, "http://env.proxy:3333", "", "UNUSABLE"},
        {"environment last", "", none, "http://env.proxy:3333", "", "http://env.proxy:3333"},
        {"no_proxy exempts the server", "", none, "http://env.proxy:3333", "stats.example.com", "DIRECT"},
        {"no_proxy with a domain", "", none, "http://env.proxy:3333", ".example.com", "DIRECT"},
        {"nothing at all", "", none, "", "", "DIRECT"},
    };
    for (const auto& c : cases) {
        QNetworkProxy::setApplicationProxy(c.qt);
        if (*c.httpsProxy)
            qputenv("https_proxy", c.httpsProxy);
        if (*c.noProxy)
            qputenv("no_proxy", c.noProxy);
        const HttpProxy chosen = SettingsString(c.setting).Proxy(Server("https", "stats.example.com:8443"));
        EXPECT_EQ(chosen.HandoffText(), QLatin1String(c.chosen)) << c.name;
        qunsetenv("https_proxy");
        qunsetenv("no_proxy");
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

// Here the system configuration is the proxy variables; they are read as curl reads them, not
// as Qt does (which would take http_proxy for an https server).
TEST(ProxyChoice, SystemConfigurationIsTheVariablesReadAsCurlDoes)
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    qputenv("http_proxy", "http://plain.proxy:3128");
    EXPECT_EQ(SettingsString("").Proxy(Server("https", "stats.example.com")).HandoffText(), QStringLiteral("DIRECT"));
    EXPECT_EQ(SettingsString("").Proxy(Server("http", "stats.example.com")).HandoffText(),
              QStringLiteral("http://plain.proxy:3128"));
    qputenv("HTTPS_PROXY", "http://tls.proxy:3128");
    EXPECT_EQ(SettingsString("").Proxy(Server("https", "stats.example.com")).HandoffText(),
              QStringLiteral("http://tls.proxy:3128"));
    qunsetenv("http_proxy");
    qunsetenv("HTTPS_PROXY");
    QNetworkProxyFactory::setUseSystemConfiguration(false);
}

class ProxyHandoff : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_stub = std::make_unique<SenderStub>(m_dir.path());
    }

    void TearDown() override
    {
        NorvexApplicationTracker::GetInstance()->Deinitialize();
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QCoreApplication::processEvents();
    }

    // Initialises with `more` settings and tracks one event; whether it was stored.
    bool InitializeAndTrack(const std::string& more)
    {
        const std::string settings = "#PRODUCT_KEY=" + ManagerTestSupport::TestProductKey().toStdString()
            + "#PRODUCT_VERSION=1.2#NXSM_SERVER_URL=https://stats.example.com#" + more;
        auto tracker = NorvexApplicationTracker::GetInstance();
        return tracker->Initialize(settings, Norvex::Core::Version{1}, "Module", "", m_factory)
            && tracker->TrackEvent("E", {});
    }

    QTemporaryDir m_dir;
    std::unique_ptr<SenderStub> m_stub;
    std::shared_ptr<RecordingLogger> m_logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingLoggerFactory> m_factory = std::make_shared<RecordingLoggerFactory>(m_logger);
};

TEST_F(ProxyHandoff, TheSenderGetsTheChoiceInItsEnvironmentAndNeverOnItsCommandLine)
{
    const struct
    {
        const char* name;
        std::string setting;
        QNetworkProxy qt;
        QString handed;
    } cases[] = {
        {"setting", std::string("NXSM_PROXY=http://alice:") + Password + "@127.0.0.1:3128#", QNetworkProxy(QNetworkProxy::NoProxy),
         QStringLiteral("http://alice:") + QLatin1String(Password) + QStringLiteral("@127.0.0.1:3128")},
        {"Qt proxy", "", QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3129, QStringLiteral("bob"), QLatin1String(Password)),
         QStringLiteral("http://bob:") + QLatin1String(Password) + QStringLiteral("@127.0.0.1:3129")},
        {"nothing", "", QNetworkProxy(QNetworkProxy::NoProxy), QStringLiteral("DIRECT")},
    };
    // A choice the host itself inherited is not passed on.
    qputenv(HttpProxy::HandoffVariable, "http://inherited:1");
    for (const auto& c : cases) {
        QNetworkProxy::setApplicationProxy(c.qt);
        const int before = m_stub->Starts().size();
        ASSERT_TRUE(InitializeAndTrack(c.setting)) << c.name;
        ASSERT_TRUE(m_stub->WaitForStarts(before + 1)) << c.name;
        // The sender of Deinitialize carries the same choice.
        ASSERT_TRUE(NorvexApplicationTracker::GetInstance()->Deinitialize());
        ASSERT_TRUE(m_stub->WaitForStarts(before + 2)) << c.name;
        const QList<SenderStub::Run> starts = m_stub->Starts().mid(before);
        ASSERT_EQ(starts.size(), 2) << c.name;
        for (const SenderStub::Run& run : starts) {
            EXPECT_EQ(run.proxy, c.handed) << c.name;
            for (const QString& argument : run.arguments)
                EXPECT_FALSE(argument.contains(QLatin1String(Password))) << c.name << ": " << argument.toStdString();
        }
    }
    qunsetenv(HttpProxy::HandoffVariable);
    for (const RecordingLogger::Line& line : m_logger->Lines())
        EXPECT_EQ(line.message.find(Password), std::string::npos) << line.message;
}

// A proxy that was asked for but cannot be used is said on both channels, naming where it
// came from; events are stored, and no sender goes anywhere, neither around the proxy nor to it.
TEST_F(ProxyHandoff, AnUnusableProxyIsToldAndNothingIsSent)
{
    const struct
    {
        const char* name;
        std::string setting;
        QNetworkProxy qt;
        std::string told;
    } cases[] = {
        {"not a proxy URL", std::string("NXSM_PROXY=alice:") + Password + "@proxy.corp#", QNetworkProxy(QNetworkProxy::NoProxy),
         "Events are stored but not sent until the proxy is usable: the setting NXSM_PROXY is not "
         "http://[user:password@]host:port or DIRECT"},
        {"SOCKS", std::string("NXSM_PROXY=socks5://alice:") + Password + "@proxy.corp:1080#", QNetworkProxy(QNetworkProxy::NoProxy),
         "Events are stored but not sent until the proxy is usable: the setting NXSM_PROXY names a socks5:// "
         "proxy; only http:// proxies are supported"},
        {"Qt SOCKS", "", QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("proxy.corp"), 1080),
         "Events are stored but not sent until the proxy is usable: the application's Qt proxy is a SOCKS5 proxy; "
         "only HTTP proxies are supported"},
    };
    for (const auto& c : cases) {
        QNetworkProxy::setApplicationProxy(c.qt);
        const GlogCapture glog;
        const std::size_t before = m_logger->Lines().size();
        ASSERT_TRUE(InitializeAndTrack(c.setting)) << c.name;
        RunEventLoopFor(200);
        EXPECT_TRUE(m_stub->Starts().isEmpty()) << c.name;
        const std::vector<RecordingLogger::Line> lines = m_logger->Lines();
        bool told = false;
        for (std::size_t i = before; i < lines.size(); ++i) {
            told = told || (lines[i].level == 2 && lines[i].message == c.told);
            EXPECT_EQ(lines[i].message.find(Password), std::string::npos) << lines[i].message;
        }
        EXPECT_TRUE(told) << c.name;
        const std::vector<std::string> errors = glog.Messages(google::GLOG_ERROR);
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.told), errors.end()) << c.name;
        ASSERT_TRUE(NorvexApplicationTracker::GetInstance()->Deinitialize());
        EXPECT_TRUE(m_stub->Starts().isEmpty()) << c.name;
    }
}

} // namespace
