// Redirects of both requests: 307 and 308 are followed with the method and the body, to the
// same scheme or from http to https, at most three times; everything else is a failure whose
// line names the status and the Location.

#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"
#include "manager/GlogCapture.h"
#include "support/FakeHttpServer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::TestCertificates;
using Norvex::Tracking::INetworkManager;
using Norvex::Tracking::NetworkManager;
using Norvex::Tracking::NorvexProxySettings;
using Norvex::Tracking::NorvexSoftwareStatisticsInitParams;
using Answer = FakeHttpServer::Answer;
using PackageResult = INetworkManager::PackageResult;
using SettingsResult = INetworkManager::SettingsResult;

// The two paths the manager posts to. The fake servers' scripts and request lists are keyed by
// them, without the query.
const QString SettingsPath = QStringLiteral("/get_settings.php");
const QString PackagePath = QStringLiteral("/index.php");
// What arrives on the wire is compared with NetworkManager::PackageBody of this fragment, not with
// the fragment itself.
const QString EventA = QStringLiteral("\n<event name=\"A\"/>");

// The scheme comes from the server, so one helper serves http and https. The host carries the
// port, since each fake server listens on its own. The CA bundle stays empty unless a hop of the
// test speaks https.
std::unique_ptr<NetworkManager> MakeManager(const FakeHttpServer& server, const QString& caBundle = QString())
{
    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QStringLiteral("key-1");
    params.productVersion = QStringLiteral("2.1.0.5");
    NorvexProxySettings proxy;
    proxy.scheme = server.Scheme();
    proxy.host = server.HostAndPort();
    proxy.caBundle = caBundle;
    return std::make_unique<NetworkManager>(params, proxy);
}

// Gives bytes because the result is mostly written into a Location header. The path may bring its
// own query: "/new/index.php?b=2" ends up unchanged behind scheme, host and port.
QByteArray UrlOf(const FakeHttpServer& server, const QString& path)
{
    return (server.Scheme() + QStringLiteral("://") + server.HostAndPort() + path).toLatin1();
}

// How failure lines name the server, with the separator behind it.
std::string NameOf(const FakeHttpServer& server)
{
    return (server.Scheme() + QStringLiteral("://") + server.HostAndPort() + QStringLiteral("/: ")).toStdString();
}

// Sends one package and runs the wait until its callback has stored the outcome. The 20 s lie
// above the package time-out of 15 s, so a timed-out package still reports Failed. If no outcome
// comes, the optional stays empty and equals no PackageResult, which fails the caller's
// comparison.
std::optional<PackageResult> DeliverOne(NetworkManager& manager)
{
    std::optional<PackageResult> result;
    manager.DeliverPackage(EventA, [&result](PackageResult outcome) { result = outcome; });
    FakeHttpServer::WaitUntil([&] { return result.has_value(); }, 20000);
    return result;
}

// Compares whole lines, not parts of them, so a line with the right beginning and a wrong or
// longer end does not pass.
bool AnyLineIs(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines) {
        if (line == text)
            return true;
    }
    return false;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

// Both requests, moved for good (308) or for the one request (307), to another server: the
// same method and body arrive there, the move is logged, and only a 308 holds for the next
// package.
TEST(Redirect, TemporaryAndPermanentMovesKeepTheRequestAsItIs)
{
    // Servers and manager are made anew for each status. A move remembered from one pass would
    // otherwise change the request counts of the next.
    for (const int status : {307, 308}) {
        FakeHttpServer moved;
        FakeHttpServer server;
        // This Location has a query of its own. The check further down that exactly "a=1" arrives
        // shows that the query of the first request is not appended to it.
        server.SetAnswer(SettingsPath, Answer::Redirect(status, UrlOf(moved, QStringLiteral("/new/get_settings.php?a=1"))));
        // A Location relative to the request's address.
        server.SetAnswer(PackagePath, Answer::Redirect(status, "/v2/index.php?b=2"));
        // The package takes two hops: /index.php to /v2/index.php on the same server, then
        // /new/index.php on the other one. That stays within the limit of three and covers a
        // relative and an absolute Location in one chain.
        server.SetAnswer(QStringLiteral("/v2/index.php"),
                         Answer::Redirect(status, UrlOf(moved, QStringLiteral("/new/index.php?b=2"))));
        moved.SetAnswer(QStringLiteral("/new/get_settings.php"), Answer::Text("error_code=0"));
        const GlogCapture glog;
        auto manager = MakeManager(server);

        manager->RequestSettings();
        EXPECT_EQ(manager->SettingsOutcome(), SettingsResult::Allowed) << status;
        // Two packages are needed: the first has to find the way through the redirects, the second
        // shows whether that way was remembered.
        EXPECT_EQ(DeliverOne(*manager), PackageResult::Delivered) << status;
        EXPECT_EQ(DeliverOne(*manager), PackageResult::Delivered) << status;

        const QList<FakeHttpServer::Request> settings = moved.RequestsTo(QStringLiteral("/new/get_settings.php"));
        // Has to be an ASSERT, because the lines below index the first element.
        ASSERT_EQ(settings.size(), 1) << status;
        EXPECT_EQ(settings[0].method, "POST");
        EXPECT_EQ(settings[0].query, QStringLiteral("a=1"));
        // The settings request is a POST without a body. Its content type must survive the
        // redirect all the same.
        EXPECT_TRUE(settings[0].body.isEmpty());
        EXPECT_EQ(settings[0].Header("content-type"), "text/xml;charset=utf-8");
        const QList<FakeHttpServer::Request> packages = moved.RequestsTo(QStringLiteral("/new/index.php"));
        ASSERT_EQ(packages.size(), 2) << status;
        for (const FakeHttpServer::Request& package : packages) {
            EXPECT_EQ(package.method, "POST");
            EXPECT_EQ(package.body, NetworkManager::PackageBody(EventA));
            // Length and Host are checked at the final server: the length has to fit the body sent
            // again there, and Host has to name that server instead of the one first asked.
            EXPECT_EQ(package.Header("content-length"), QByteArray::number(package.body.size()));
            EXPECT_EQ(package.Header("host"), moved.HostAndPort().toLatin1());
        }
        // After a 308 the next package goes straight to where the first went.
        EXPECT_EQ(server.RequestsTo(PackagePath).size(), status == 308 ? 1 : 2);
        // Both hops are remembered, not just the first. With 308 the second package skips
        // /index.php and /v2/index.php, so each has one request; with 307 both packages walk the
        // whole chain, so each has two. The final server receives two packages either way.
        EXPECT_EQ(server.RequestsTo(QStringLiteral("/v2/index.php")).size(), status == 308 ? 1 : 2);

        const auto info = glog.Messages(google::GLOG_INFO);
        // The line names the full address asked, including the query the manager adds, so that
        // query is read back from the recorded request. The relative Location must appear
        // resolved: "/v2/index.php?b=2" with scheme, host and port in front.
        EXPECT_TRUE(AnyLineIs(info, "Following HTTP " + std::to_string(status) + " from "
                                        + UrlOf(server, PackagePath).toStdString() + "?"
                                        + server.RequestsTo(PackagePath)[0].query.toStdString() + " to "
                                        + UrlOf(server, QStringLiteral("/v2/index.php?b=2")).toStdString()))
            << Joined(info);
        // A redirect that is followed counts as information; it must leave no error line behind.
        EXPECT_TRUE(glog.Messages(google::GLOG_ERROR).empty()) << Joined(glog.Messages(google::GLOG_ERROR));
    }
}

TEST(Redirect, FromHttpToHttpsIsFollowed)
{
    TestCertificates certificates;
    ASSERT_TRUE(certificates.IsValid()) << certificates.Error().toStdString();
    FakeHttpServer secure(certificates.Server().certificate, certificates.Server().key);
    ASSERT_TRUE(secure.IsListening());
    FakeHttpServer server;
    server.SetDefaultAnswer(Answer::Redirect(308, UrlOf(secure, QStringLiteral("/index.php"))));
    // The first server speaks plain http, yet the manager needs the CA bundle: the certificate of
    // the second hop is checked against it.
    auto manager = MakeManager(server, certificates.CaBundle());
    EXPECT_EQ(DeliverOne(*manager), PackageResult::Delivered);
    ASSERT_EQ(secure.RequestsTo(PackagePath).size(), 1);
    EXPECT_EQ(secure.RequestsTo(PackagePath)[0].body, NetworkManager::PackageBody(EventA));
}

// What is not followed fails both requests, and the line names the status and the Location.
TEST(Redirect, WhatIsNotFollowedIsNamed)
{
    TestCertificates certificates;
    ASSERT_TRUE(certificates.IsValid()) << certificates.Error().toStdString();
    // Target of the https to http case. It has to stay without a single request, which is checked
    // after each case.
    FakeHttpServer plain;
    const struct
    {
        const char* name;
        bool tls;
        // Pairs of path and answer. An empty path stands for the server's default answer, which
        // also catches both request paths, as no case scripts these by name.
        QList<std::pair<QString, Answer>> script;
        std::string why; // after the server's name
    } cases[] = {
        {"moved permanently", false,
         {{QString(), Answer::Redirect(301, "https://elsewhere.example/index.php")}},
         "HTTP status 301 to https://elsewhere.example/index.php: not followed, only 307 and 308 keep the request as it is"},
        {"see other", false, {{QString(), Answer::Redirect(303, "/done")}}, "@303"},
        {"found without a Location", false, {{QString(), Answer::Status(302)}}, "HTTP status 302"},
        {"307 without a Location", false, {{QString(), Answer::Status(307)}}, "HTTP status 307 without a Location"},
        {"https to http", true, {{QString(), Answer::Redirect(307, UrlOf(plain, QStringLiteral("/index.php")))}},
         "HTTP status 307 to " + UrlOf(plain, QStringLiteral("/index.php")).toStdString()
             + ": not followed from https to http"},
        {"another scheme", false, {{QString(), Answer::Redirect(308, "ftp://files.example/x")}},
         "HTTP status 308 to ftp://files.example/x: not followed, no http or https address"},
        {"more than three hops", false,
         {{QStringLiteral("/1"), Answer::Redirect(307, "/2")},
          {QStringLiteral("/2"), Answer::Redirect(307, "/3")},
          {QStringLiteral("/3"), Answer::Redirect(307, "/4")},
          {QString(), Answer::Redirect(307, "/1")}},
         "@hops"},
    };
    for (const auto& c : cases) {
        auto server = c.tls ? std::make_unique<FakeHttpServer>(certificates.Server().certificate, certificates.Server().key)
                            : std::make_unique<FakeHttpServer>();
        ASSERT_TRUE(server->IsListening()) << c.name;
        for (const auto& [path, answer] : c.script) {
            if (path.isEmpty())
                server->SetDefaultAnswer(answer);
            else
                server->SetAnswer(path, answer);
        }
        // "@303" and "@hops" stand for texts that need the address of the case's own server,
        // because their Location is relative and the port is known only once that server listens.
        std::string why = c.why;
        if (why == "@303")
            why = "HTTP status 303 to " + UrlOf(*server, QStringLiteral("/done")).toStdString()
                + ": not followed, only 307 and 308 keep the request as it is";
        // Traced for either request: the default answer leads to /1, that to /2, that to /3, which
        // makes three redirects. The answer of /3 points to /4, which would be the fourth, so the
        // line names /4 and the request ends there.
        if (why == "@hops")
            why = "HTTP status 307 to " + UrlOf(*server, QStringLiteral("/4")).toStdString()
                + ": not followed, more than 3 redirects";
        const GlogCapture glog;
        auto manager = MakeManager(*server, c.tls ? certificates.CaBundle() : QString());
        manager->RequestSettings();
        EXPECT_EQ(manager->SettingsOutcome(), SettingsResult::Unreachable) << c.name;
        // Failed and not Refused: a redirect that is not followed says nothing against the
        // document itself.
        EXPECT_EQ(DeliverOne(*manager), PackageResult::Failed) << c.name;
        const auto errors = glog.Messages(google::GLOG_ERROR);
        // The reason behind the server's name is the same text for both requests; just the
        // beginning of the line tells a package from the settings request.
        EXPECT_TRUE(AnyLineIs(errors, "Package not delivered: " + NameOf(*server) + why)) << c.name << ":\n"
                                                                                        << Joined(errors);
        EXPECT_TRUE(AnyLineIs(errors, "Settings request failed: " + NameOf(*server) + why)) << c.name << ":\n"
                                                                                           << Joined(errors);
        EXPECT_TRUE(plain.Requests().isEmpty()) << c.name;
    }
}

} // namespace
