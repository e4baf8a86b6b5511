// The sender's client behind an HTTP proxy: the server's name resolves only for the proxy,
// so whatever reaches the server went through it.

#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"
#include "manager/GlogCapture.h"
#include "support/FakeHttpServer.h"
#include "support/TestCertificates.h"
#include "support/TestProxy.h"

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::TestCertificates;
using Norvex::Testing::TestProxy;
using Norvex::Tracking::HttpProxy;
using Norvex::Tracking::INetworkManager;
using Norvex::Tracking::NetworkManager;
using Norvex::Tracking::NorvexProxySettings;
using Norvex::Tracking::NorvexSoftwareStatisticsInitParams;

const QString EventA = QStringLiteral("\n<event name=\"A\"/>");
const char Password[] = "s3cret-pw";

// A proxy and a server behind it, http or https, reachable by the made-up name only.
class ProxiedServer
{
public:
    explicit ProxiedServer(bool tls)
    {
        if (tls) {
            EXPECT_TRUE(certificates.IsValid()) << certificates.Error().toStdString();
            server = std::make_unique<FakeHttpServer>(certificates.Server().certificate, certificates.Server().key);
        } else {
            server = std::make_unique<FakeHttpServer>();
        }
        EXPECT_TRUE(server->IsListening());
        EXPECT_TRUE(proxy.IsListening());
        proxy.MapHost(QLatin1String(TestProxy::OnlyViaProxyHost), QStringLiteral("127.0.0.1"));
    }

    QString Authority() const { return QLatin1String(TestProxy::OnlyViaProxyHost) + QStringLiteral(":%1").arg(server->Port()); }

    std::unique_ptr<NetworkManager> Manager(const QString& httpProxy) const
    {
        NorvexSoftwareStatisticsInitParams params;
        params.productKey = QStringLiteral("key-1");
        params.productVersion = QStringLiteral("2.1.0.5");
        NorvexProxySettings settings;
        settings.scheme = server->Scheme();
        settings.host = Authority();
        settings.httpProxy = httpProxy;
        if (server->Scheme() == QLatin1String("https"))
            settings.caBundle = certificates.CaBundle();
        return std::make_unique<NetworkManager>(params, settings);
    }

    // The proxy's URL, with credentials when given.
    QString ProxyUrl(const QString& user = QString(), const QString& password = QString()) const
    {
        return QStringLiteral("http://") + (user.isEmpty() ? QString() : user + QLatin1Char(':') + password + QLatin1Char('@'))
            + proxy.Address();
    }

    TestCertificates certificates;
    std::unique_ptr<FakeHttpServer> server;
    TestProxy proxy;
};

// Asks for the settings, then posts two packages one after the other, as a run does; the
// packages' outcomes.
QList<bool> Deliver(NetworkManager& manager)
{
    manager.RequestSettings();
    QList<bool> outcomes;
    if (!manager.IsSendingAllowed())
        return outcomes;
    for (int i = 0; i < 2; ++i) {
        manager.SendPackage(EventA, [&outcomes](bool ok) { outcomes << ok; });
        FakeHttpServer::WaitUntil([&] { return outcomes.size() == i + 1; }, 10000);
    }
    return outcomes;
}

TEST(Proxy, DeliversThroughTheProxyOverBothSchemes)
{
    for (const bool tls : {false, true}) {
        for (const bool credentials : {false, true}) {
            const std::string name = std::string(tls ? "https" : "http") + (credentials ? " with credentials" : "");
            ProxiedServer road(tls);
            if (credentials)
                road.proxy.RequireCredentials(QStringLiteral("alice"), QLatin1String(Password));
            auto manager = road.Manager(credentials ? road.ProxyUrl(QStringLiteral("alice"), QLatin1String(Password))
                                                    : road.ProxyUrl());
            EXPECT_EQ(Deliver(*manager), (QList<bool>{true, true})) << name;
            ASSERT_EQ(road.server->Requests().size(), 3) << name;
            // The server sees ordinary requests, naming itself.
            EXPECT_EQ(road.server->Requests().at(0).path, QStringLiteral("/get_settings.php")) << name;
            EXPECT_EQ(road.server->Requests().at(2).Header("host"), road.Authority().toLatin1()) << name;
            EXPECT_TRUE(road.server->Requests().at(2).Header("proxy-authorization").isEmpty()) << name;

            const QList<TestProxy::Request>& seen = road.proxy.Requests();
            const QByteArray basic = "Basic " + (QStringLiteral("alice:") + QLatin1String(Password)).toUtf8().toBase64();
            if (tls) {
                // One tunnel carries all three: the connection is kept alive.
                ASSERT_EQ(seen.size(), 1) << name;
                EXPECT_EQ(seen.at(0).method, "CONNECT") << name;
                EXPECT_EQ(seen.at(0).target, road.Authority().toLatin1()) << name;
                EXPECT_EQ(seen.at(0).headers.value("host"), road.Authority().toLatin1()) << name;
                EXPECT_EQ(road.proxy.OpenedTunnels(), 1) << name;
            } else {
                ASSERT_EQ(seen.size(), 3) << name;
                EXPECT_EQ(seen.at(0).target, "http://" + road.Authority().toLatin1()
                                                 + "/get_settings.php?key=key-1&version=2.1.0.5&tracker=1.0.0.0")
                    << name;
                EXPECT_EQ(seen.at(1).headers.value("host"), road.Authority().toLatin1()) << name;
                EXPECT_TRUE(seen.at(2).target.startsWith("http://" + road.Authority().toLatin1() + "/index.php?")) << name;
            }
            for (const TestProxy::Request& request : seen)
                EXPECT_EQ(request.headers.value("proxy-authorization"), credentials ? basic : QByteArray()) << name;
            EXPECT_EQ(road.server->AcceptedConnections(), 1) << name;
        }
    }
}

// Each proxy failure is named, with the proxy's address and never its password, and the
// settings request counts as unreachable (the sender's exit code 3).
TEST(Proxy, NamesEveryProxyFailure)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
    probe.close();

    enum Setup { Open, Credentials, RefusedTunnels };
    const struct
    {
        const char* name;
        bool tls;
        Setup setup;
        const char* user; // with the password, when not empty
        const char* wrongPassword;
        bool unreachable;
        QString failure; // %1: the proxy's address, %2: the server's authority
    } cases[] = {
        {"unreachable", false, Open, "", "", true, QStringLiteral("proxy unreachable: %1 (Connection refused)")},
        {"unreachable over https", true, Open, "alice", "", true, QStringLiteral("proxy unreachable: %1 (Connection refused)")},
        {"wants credentials", false, Credentials, "", "", false,
         QStringLiteral("proxy wants credentials: %1 answered 407; give them as http://user:password@%1")},
        {"wants credentials for a tunnel", true, Credentials, "", "", false,
         QStringLiteral("proxy wants credentials: %1 answered 407; give them as http://user:password@%1")},
        {"wrong password", false, Credentials, "alice", "wrong-pw", false,
         QStringLiteral("proxy refused the credentials: %1 answered 407 to the user and password given")},
        {"wrong password for a tunnel", true, Credentials, "alice", "wrong-pw", false,
         QStringLiteral("proxy refused the credentials: %1 answered 407 to the user and password given")},
        {"tunnel refused", true, RefusedTunnels, "", "", false,
         QStringLiteral("proxy refused the tunnel: %1 answered 403 to CONNECT %2")},
    };
    for (const auto& c : cases) {
        ProxiedServer road(c.tls);
        if (c.setup == Credentials)
            road.proxy.RequireCredentials(QStringLiteral("alice"), QLatin1String(Password));
        if (c.setup == RefusedTunnels)
            road.proxy.RefuseTunnels(403);
        const QString password = QLatin1String(*c.wrongPassword ? c.wrongPassword : Password);
        QString url = road.ProxyUrl(QLatin1String(c.user), password);
        const QString address = c.unreachable ? closed : road.proxy.Address();
        if (c.unreachable)
            url.replace(road.proxy.Address(), closed);

        GlogCapture log;
        auto manager = road.Manager(url);
        EXPECT_TRUE(Deliver(*manager).isEmpty()) << c.name;
        EXPECT_EQ(manager->SettingsOutcome(), INetworkManager::SettingsResult::Unreachable) << c.name;
        const std::vector<std::string> errors = log.Messages(google::GLOG_ERROR);
        ASSERT_FALSE(errors.empty()) << c.name;
        const QString expected = QString(c.failure).replace(QLatin1String("%2"), road.Authority()).arg(address);
        EXPECT_NE(errors.back().find(expected.toStdString()), std::string::npos) << c.name << ": " << errors.back();
        for (const GlogCapture::Line& line : log.Lines())
            EXPECT_EQ(line.message.find(password.toStdString()), std::string::npos) << c.name << ": " << line.message;
        EXPECT_TRUE(road.server->Requests().isEmpty()) << c.name;
    }
}

// A sender without the host's choice (started by hand, or by an older host) reads the proxy
// variables itself; the host's choice, DIRECT included, wins over them.
TEST(Proxy, ProxyVariablesServeASenderWithoutTheHostsChoice)
{
    const struct
    {
        const char* variable;
        bool tls;
        const char* handoff; // empty: none
        bool throughProxy;
    } cases[] = {
        {"https_proxy", true, "", true},
        {"HTTPS_PROXY", true, "", true},
        {"all_proxy", true, "", true},
        {"http_proxy", false, "", true},
        {"HTTP_PROXY", false, "", false},
        {"https_proxy", true, "DIRECT", false},
    };
    for (const auto& c : cases) {
        ProxiedServer road(c.tls);
        // Without the proxy the made-up name does not resolve, so a direct attempt fails.
        qputenv(c.variable, road.ProxyUrl().toLatin1());
        auto manager = road.Manager(QLatin1String(c.handoff));
        manager->RequestSettings();
        qunsetenv(c.variable);
        EXPECT_EQ(manager->IsSendingAllowed(), c.throughProxy) << c.variable << " " << c.handoff;
        EXPECT_EQ(road.proxy.Requests().size(), c.throughProxy ? 1 : 0) << c.variable << " " << c.handoff;
    }
}

TEST(Proxy, AnUnusableChoiceSendsNothingAnywhere)
{
    ProxiedServer road(false);
    GlogCapture log;
    auto manager = road.Manager(QStringLiteral("UNUSABLE"));
    manager->RequestSettings();
    bool delivered = true;
    manager->SendPackage(EventA, [&delivered](bool ok) { delivered = ok; });
    FakeHttpServer::Drain(50);
    EXPECT_FALSE(delivered);
    EXPECT_EQ(manager->SettingsOutcome(), INetworkManager::SettingsResult::Unreachable);
    EXPECT_TRUE(road.proxy.Requests().isEmpty());
    EXPECT_TRUE(road.server->Requests().isEmpty());
    const std::vector<std::string> errors = log.Messages(google::GLOG_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("no usable proxy: the host found no usable proxy"), std::string::npos) << errors.front();
}

} // namespace
