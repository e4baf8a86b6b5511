#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"
#include "manager/GlogCapture.h"
#include "support/FakeHttpServer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Tracking::INetworkManager;
using Norvex::Tracking::NetworkManager;
using Norvex::Tracking::NorvexProxySettings;
using Norvex::Tracking::NorvexSoftwareStatisticsInitParams;
using Answer = FakeHttpServer::Answer;

const QString SettingsPath = QStringLiteral("/get_settings.php");
const QString PackagePath = QStringLiteral("/index.php");
const QString EventA = QStringLiteral("\n<event name=\"A\"/>");

std::unique_ptr<NetworkManager> MakeManager(const QString& host, const QString& scheme = QStringLiteral("http"),
                                            const QString& caBundle = QString())
{
    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QStringLiteral("key-1");
    params.productVersion = QStringLiteral("2.1.0.5");
    NorvexProxySettings proxy;
    proxy.scheme = scheme;
    proxy.host = host;
    proxy.caBundle = caBundle;
    return std::make_unique<NetworkManager>(params, proxy);
}

// A port on which nobody listens: bound by us, then closed.
QString ClosedHost()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// Records the outcomes a package callback receives.
struct Outcomes
{
    std::function<void(bool)> Callback()
    {
        return [this](bool ok) { results.append(ok); };
    }
    QList<bool> results;
};

TEST(NetworkManager, SettingsAndPackageRequestsCarryTheirAddressesAndHeaders)
{
    FakeHttpServer server;
    auto manager = MakeManager(server.HostAndPort());
    manager->RequestSettings();
    ASSERT_EQ(server.Requests().size(), 1);
    const FakeHttpServer::Request settings = server.Requests().at(0);
    EXPECT_EQ(settings.method, "POST");
    EXPECT_EQ(settings.path, SettingsPath);
    EXPECT_EQ(settings.query, "key=key-1&version=2.1.0.5&tracker=1.0.0.0");
    EXPECT_EQ(settings.Header("content-type"), "text/xml;charset=utf-8");
    EXPECT_TRUE(settings.body.isEmpty());
    EXPECT_TRUE(manager->IsSendingAllowed());

    Outcomes outcomes;
    manager->SendPackage(EventA, outcomes.Callback());
    manager->SendPackage(EventA, outcomes.Callback());
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return outcomes.results.size() == 2; }, 10000));
    const QList<FakeHttpServer::Request> packages = server.RequestsTo(PackagePath);
    ASSERT_EQ(packages.size(), 2);
    for (const FakeHttpServer::Request& package : packages) {
        EXPECT_EQ(package.method, "POST");
        const QUrlQuery query = package.Query();
        EXPECT_EQ(query.queryItemValue("key"), "key-1");
        EXPECT_EQ(query.queryItemValue("version"), "2.1.0.5");
        EXPECT_EQ(query.queryItemValue("tracker"), "1.0.0.0");
        EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")
                        .match(query.queryItemValue("cur_time_local"))
                        .hasMatch())
            << query.queryItemValue("cur_time_local").toStdString();
        EXPECT_EQ(package.Header("content-type"), "text/xml;charset=utf-8");
    }
    // One moment per run, however far apart its packages go.
    EXPECT_EQ(packages.at(0).query, packages.at(1).query);
}

TEST(NetworkManager, ErrorCodeOfTheSettingsAnswer)
{
    struct Case
    {
        const char* answer;
        std::optional<int> code;
        bool throughServer;
    };
    const Case cases[] = {
        {"error_code=0", 0, true},
        {"error_code=0&", 0, false},
        {"error_code=7", 7, true},
        {"error_code=12&x=1", 12, false},
        {"error_code=123", 12, true},
        {"error_code=05", 0, false},
        {"a=1&error_code=42&b=2", 42, true},
        {"xx error_code=x error_code=3&", 3, false},
        {"error_code=99&error_code=1", 99, false},
        {"error_code=error_code=5", 5, false},
        {"error_code=\xd9\xa3", std::nullopt, false}, // a non-ASCII digit is no digit
        {"ERROR_CODE=5", std::nullopt, true},
        {"error_code=", std::nullopt, false},
        {"", std::nullopt, true},
    };
    for (const Case& c : cases) {
        const QString answer = QString::fromUtf8(c.answer);
        EXPECT_EQ(NetworkManager::ReadErrorCode(answer), c.code) << c.answer;
        if (!c.throughServer)
            continue;
        FakeHttpServer server;
        server.SetAnswer(SettingsPath, Answer::Text(c.answer));
        auto manager = MakeManager(server.HostAndPort());
        manager->RequestSettings();
        EXPECT_EQ(manager->ErrorCode(), c.code.value_or(0)) << c.answer;
        EXPECT_EQ(manager->IsSendingAllowed(), c.code.value_or(0) == 0) << c.answer;
    }
}

TEST(NetworkManager, FailedExchangesGive51AndNoDelivery)
{
    FakeHttpServer server;
    server.SetDefaultAnswer(Answer::Status(500, "error_code=0"));
    const QString hosts[] = {server.HostAndPort(), ClosedHost()};
    for (const QString& host : hosts) {
        auto manager = MakeManager(host);
        manager->RequestSettings();
        EXPECT_EQ(manager->ErrorCode(), NetworkManager::RequestFailedCode) << host.toStdString();
        EXPECT_FALSE(manager->IsSendingAllowed());

        Outcomes outcomes;
        manager->SendPackage(EventA, outcomes.Callback());
        EXPECT_TRUE(outcomes.results.isEmpty()) << "called from inside SendPackage";
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return !outcomes.results.isEmpty(); }, 10000));
        FakeHttpServer::Drain(50);
        EXPECT_EQ(outcomes.results, QList<bool>{false}) << host.toStdString();
        EXPECT_EQ(manager->ErrorCode(), NetworkManager::RequestFailedCode);
    }
}

TEST(NetworkManager, PackageBodyAndContentLength)
{
    struct Case
    {
        QString events;
        int bytes;
    };
    const Case cases[] = {
        {EventA, 93},
        // 70 characters; "é" is two bytes.
        {QStringLiteral("\n<event name=\"A\">\n    <param name=\"p\" type=\"text\" value=\"\u00e9\"/>\n</event>"),
         75 + 71},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        auto manager = MakeManager(server.HostAndPort());
        Outcomes outcomes;
        manager->SendPackage(c.events, outcomes.Callback());
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return !outcomes.results.isEmpty(); }, 10000));
        EXPECT_EQ(outcomes.results, QList<bool>{true});

        ASSERT_EQ(server.Requests().size(), 1);
        const FakeHttpServer::Request request = server.Requests().at(0);
        const QByteArray expected =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">"
            + c.events.toUtf8() + "</package>";
        EXPECT_EQ(request.body, expected);
        EXPECT_EQ(request.body.size(), c.bytes);
        EXPECT_EQ(request.Header("content-length"), QByteArray::number(c.bytes));
    }
}

TEST(NetworkManager, PackagesInFlightTogetherGetTheirOwnResults)
{
    FakeHttpServer server;
    server.SetAnswerForBody("name=\"good\"", Answer::Text("error_code=3"));
    server.SetAnswerForBody("name=\"bad\"", Answer::Status(503));
    auto manager = MakeManager(server.HostAndPort());

    Outcomes good;
    Outcomes bad;
    manager->SendPackage(QStringLiteral("\n<event name=\"good\"/>"), good.Callback());
    manager->SendPackage(QStringLiteral("\n<event name=\"bad\"/>"), bad.Callback());
    ASSERT_TRUE(FakeHttpServer::WaitUntil(
        [&] { return !good.results.isEmpty() && !bad.results.isEmpty(); }, 10000));
    FakeHttpServer::Drain(50);
    EXPECT_EQ(good.results, QList<bool>{true});
    EXPECT_EQ(bad.results, QList<bool>{false});
    // A code in a package answer is not a settings answer.
    EXPECT_TRUE(manager->IsSendingAllowed());
}

TEST(NetworkManager, DestroyedWithAPackageInFlightDropsTheCallbackUncalled)
{
    FakeHttpServer server;
    server.SetAnswer(PackagePath, Answer::NeverAnswer());
    auto manager = MakeManager(server.HostAndPort());
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    manager->SendPackage(EventA, [&called, token](bool) { called = true; });
    token.reset();
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return server.Requests().size() == 1; }, 10000));

    manager.reset();
    FakeHttpServer::Drain(50);
    EXPECT_FALSE(called);
    EXPECT_TRUE(watch.expired());
}

// A server under a path: both requests go below it, and failure lines name it with it.
TEST(NetworkManager, APathPrefixHoldsForBothRequests)
{
    FakeHttpServer server;
    server.SetAnswer(QStringLiteral("/stats/v1/index.php"), Answer::Status(503));
    const GlogCapture glog;
    auto manager = MakeManager(server.HostAndPort() + QStringLiteral("/stats/v1"));
    manager->RequestSettings();
    EXPECT_TRUE(manager->IsSendingAllowed());
    Outcomes outcomes;
    manager->SendPackage(EventA, outcomes.Callback());
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return !outcomes.results.isEmpty(); }, 10000));
    ASSERT_EQ(server.Requests().size(), 2);
    EXPECT_EQ(server.Requests()[0].path, QStringLiteral("/stats/v1/get_settings.php"));
    EXPECT_EQ(server.Requests()[1].path, QStringLiteral("/stats/v1/index.php"));
    EXPECT_EQ(server.Requests()[1].body, NetworkManager::PackageBody(EventA));
    const auto errors = glog.Messages(google::GLOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Package not delivered: http://" + server.HostAndPort().toStdString()
                             + "/stats/v1/: HTTP status 503");
}

// What an older or odd host may pass that names no usable server: nothing is asked of
// anyone, both requests fail with a reason, and no password is logged.
TEST(NetworkManager, AnUnusableServerAddressIsAskedNothing)
{
    FakeHttpServer server;
    const QString host = server.HostAndPort();
    const struct
    {
        QString scheme;
        QString host;
        std::string shown;
    } cases[] = {
        {QStringLiteral("ftp"), host, "ftp://" + host.toStdString()},
        {QStringLiteral("http"), QStringLiteral("user:secret@") + host, "http://user:***@" + host.toStdString()},
        {QStringLiteral("http"), host + QStringLiteral("/?x=1"), "http://" + host.toStdString() + "/?x=1"},
        {QStringLiteral("http"), host + QStringLiteral("/a/../b"), "http://" + host.toStdString() + "/a/../b"},
        {QStringLiteral("https"), QString(), "https://"},
    };
    for (const auto& c : cases) {
        const GlogCapture glog;
        NorvexSoftwareStatisticsInitParams params;
        NorvexProxySettings proxy;
        proxy.scheme = c.scheme;
        proxy.host = c.host;
        NetworkManager manager(params, proxy);
        manager.RequestSettings();
        EXPECT_EQ(manager.SettingsOutcome(), INetworkManager::SettingsResult::Unreachable) << c.shown;
        Outcomes outcomes;
        manager.SendPackage(EventA, outcomes.Callback());
        EXPECT_TRUE(outcomes.results.isEmpty()) << "called from inside SendPackage";
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return !outcomes.results.isEmpty(); }, 10000));
        EXPECT_EQ(outcomes.results, QList<bool>{false});
        const auto errors = glog.Messages(google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), 2u) << c.shown;
        for (const std::string& line : errors)
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(errors[0].rfind("Settings request failed: " + c.shown + ": no usable server address: ", 0), 0u)
            << errors[0];
        EXPECT_EQ(errors[1].rfind("Package not delivered: " + c.shown + ": no usable server address: ", 0), 0u)
            << errors[1];
    }
    FakeHttpServer::Drain(50);
    EXPECT_EQ(server.AcceptedConnections(), 0);
}

TEST(NetworkManager, AnswersAsInterface)
{
    auto manager = MakeManager(QStringLiteral("127.0.0.1:1"));
    EXPECT_EQ(manager->qt_metacast("INetworkManager"),
              static_cast<void*>(static_cast<INetworkManager*>(manager.get())));
}

} // namespace
