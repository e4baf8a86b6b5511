// The statistics server client's outcomes over both schemes: the same server script, once over
// plain http and once over https with a throw-away CA, must give the same results and log
// lines. https alone adds the certificate and handshake failures.

#include "BlackholeListener.h"
#include "Tracking/NorvexTracker/Tracker/HttpPackageClient_p.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"
#include "manager/GlogCapture.h"
#include "support/FakeHttpServer.h"
#include "support/TestCertificates.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocale>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

using Norvex::Testing::BlackholeListener;
using Norvex::Testing::FakeHttpServer;
using Norvex::Testing::TestCertificates;
using Norvex::Tracking::HttpPackageClient;
using Norvex::Tracking::INetworkManager;
using Norvex::Tracking::NetworkManager;
using Norvex::Tracking::NorvexProxySettings;
using Norvex::Tracking::NorvexSoftwareStatisticsInitParams;
using Answer = FakeHttpServer::Answer;
using PackageResult = INetworkManager::PackageResult;
using SettingsResult = INetworkManager::SettingsResult;

const QString EventA = QStringLiteral("\n<event name=\"A\"/>");

// An empty resolver leaves the look-up of names to the manager. A test passes its own to decide
// which addresses a name has and in which order they come.
std::unique_ptr<NetworkManager> MakeManager(const QString& scheme, const QString& host, const QString& caBundle,
                                            Norvex::Tracking::TcpConnector::Resolver resolver = {})
{
    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QStringLiteral("key-1");
    params.productVersion = QStringLiteral("2.1.0.5");
    NorvexProxySettings proxy;
    proxy.scheme = scheme;
    proxy.host = host;
    proxy.caBundle = caBundle;
    return std::make_unique<NetworkManager>(params, proxy, std::move(resolver));
}

// The error lines logged while it exists, each checked to hold a text.
class ErrorLines
{
public:
    // Looks for a part of a line, so a test can name the reason without the address around it. The
    // captured lines are read at each call, so whatever was logged up to then counts.
    bool AnyContains(const std::string& text) const
    {
        for (const std::string& line : m_glog.Messages(google::GLOG_ERROR)) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    // Serves as the message of a failed check and as a check itself: the result is empty exactly
    // when no error line was logged.
    std::string All() const
    {
        std::string all;
        for (const std::string& line : m_glog.Messages(google::GLOG_ERROR))
            all += line + "\n";
        return all;
    }

private:
    // Captures from construction on. Where the object is declared therefore decides whether the
    // lines of a manager's constructor are among those looked at.
    GlogCapture m_glog;
};

// Counts the calls besides keeping the last result, because an outcome reported twice would go
// unnoticed with the result alone.
struct Delivery
{
    std::optional<PackageResult> result;
    int calls = 0;
};

// Delivers one package and waits for its outcome.
Delivery DeliverOne(NetworkManager& manager, int timeoutMs = 10000)
{
    // The callback shares ownership, so a call that comes after this function has returned still
    // writes into a living object.
    auto delivery = std::make_shared<Delivery>();
    manager.DeliverPackage(EventA, [delivery](PackageResult result) {
        delivery->result = result;
        ++delivery->calls;
    });
    // The outcome must come later, through the event loop. A caller may rely on DeliverPackage
    // returning before its callback runs.
    EXPECT_EQ(delivery->calls, 0) << "called from inside DeliverPackage";
    FakeHttpServer::WaitUntil([&] { return delivery->calls > 0; }, timeoutMs);
    // A second call would come right behind the first.
    bool later = false;
    // Keeps events running for 30 ms more, so that a second call raises the count to 2. Callers
    // compare it with 1.
    QTimer::singleShot(30, [&later] { later = true; });
    FakeHttpServer::WaitUntil([&later] { return later; }, 5000);
    return *delivery;
}

class Transport : public ::testing::TestWithParam<const char*>
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body. The certificates are required for
    // the http runs as well, though just the https runs use them.
    void SetUp() override { ASSERT_TRUE(m_certificates.IsValid()) << m_certificates.Error().toStdString(); }

    QString Scheme() const { return QString::fromLatin1(GetParam()); }
    bool Tls() const { return Scheme() == QLatin1String("https"); }

    // Giving the server a certificate and key is what makes it speak https.
    std::unique_ptr<FakeHttpServer> MakeServer() const
    {
        auto server = Tls() ? std::make_unique<FakeHttpServer>(m_certificates.Server().certificate,
                                                                m_certificates.Server().key)
                            : std::make_unique<FakeHttpServer>();
        // An EXPECT because gtest's ASSERT macros return without a value and so do not fit a
        // function that returns one.
        EXPECT_TRUE(server->IsListening());
        return server;
    }

    // The CA bundle goes with https alone, as the fake server's throw-away CA is not among those
    // trusted otherwise.
    std::unique_ptr<NetworkManager> ManagerFor(const FakeHttpServer& server) const
    {
        return MakeManager(Scheme(), server.HostAndPort(), Tls() ? m_certificates.CaBundle() : QString());
    }

    TestCertificates m_certificates;
};

// The scheme becomes the last part of the test's name, so a failure shows at once whether http or
// https is affected.
INSTANTIATE_TEST_SUITE_P(Schemes, Transport, ::testing::Values("http", "https"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(Transport, AnswersBecomeOutcomes)
{
    // The code stands in front of 8 MiB of filler. It has to be found although the answer is not
    // read to its end for the settings request.
    QByteArray huge = "error_code=5&" + QByteArray(8 * 1024 * 1024, 'x');
    // The filler is exactly as long as the limit, so the code begins with the first byte that is
    // no longer read. The answer then counts as one without a code, which means allowed.
    const QByteArray codeTooFar = QByteArray(NetworkManager::SettingsAnswerLimit, 'x') + "error_code=5";
    struct Case
    {
        const char* name;
        Answer answer;
        // In this table 200 and 204 mean Delivered, whatever the body says; 400, 404 and 413,
        // which object to the document, mean Refused. Other statuses and broken connections mean
        // Failed.
        PackageResult package;
        // The code found in a successful answer, or 0 if it holds none. Where the request itself
        // failed it is 51, even if the body says "error_code=0" as for 404 and 500: the body of
        // such an answer is not consulted.
        int settingsCode;
        SettingsResult settings;
        const char* logged; // a text of the error lines; empty: none expected
    };
    // Byte strings with zeros in them are given their length, because a plain literal would end at
    // the first zero. In the binary body, 4 bytes and the 13 of " error_code=7" make 17; in the
    // binary reply, 5 bytes and two line ends of 2 make 9. The "code sent" row also shows that
    // DeliverPackage itself does not hold back a package after the server has forbidden sending.
    const Case cases[] = {
        {"ok", Answer::Text("error_code=0"), PackageResult::Delivered, 0, SettingsResult::Allowed, ""},
        {"empty", Answer::Text({}), PackageResult::Delivered, 0, SettingsResult::Allowed, ""},
        {"no content", Answer::Status(204), PackageResult::Delivered, 0, SettingsResult::Allowed, ""},
        {"code sent", Answer::Text("a=1&error_code=7"), PackageResult::Delivered, 7, SettingsResult::NotAllowed,
         "Statistics server does not allow sending, error code 7"},
        {"binary body", Answer::Text(QByteArray("\x00\xff\xfe\x01 error_code=7", 17)), PackageResult::Delivered, 7,
         SettingsResult::NotAllowed, "error code 7"},
        {"huge answer, code first", Answer::Text(huge), PackageResult::Delivered, 5, SettingsResult::NotAllowed,
         "error code 5"},
        {"code beyond what is read", Answer::Text(codeTooFar), PackageResult::Delivered, 0, SettingsResult::Allowed, ""},
        {"server error", Answer::Status(500, "error_code=0"), PackageResult::Failed, 51, SettingsResult::Unreachable,
         "HTTP status 500"},
        {"busy", Answer::Status(503), PackageResult::Failed, 51, SettingsResult::Unreachable, "HTTP status 503"},
        {"request time-out", Answer::Status(408), PackageResult::Failed, 51, SettingsResult::Unreachable,
         "HTTP status 408"},
        {"too many requests", Answer::Status(429), PackageResult::Failed, 51, SettingsResult::Unreachable,
         "HTTP status 429"},
        {"bad request", Answer::Status(400), PackageResult::Refused, 51, SettingsResult::Unreachable,
         "HTTP status 400"},
        {"not found", Answer::Status(404, "error_code=0"), PackageResult::Refused, 51, SettingsResult::Unreachable,
         "HTTP status 404"},
        {"too large", Answer::Status(413), PackageResult::Refused, 51, SettingsResult::Unreachable, "HTTP status 413"},
        // Who may send, not what: the documents stay, none is ever set aside for them.
        {"forbidden", Answer::Status(403), PackageResult::Failed, 51, SettingsResult::Unreachable, "HTTP status 403"},
        {"unauthorized", Answer::Status(401), PackageResult::Failed, 51, SettingsResult::Unreachable,
         "HTTP status 401"},
        {"proxy authentication", Answer::Status(407), PackageResult::Failed, 51, SettingsResult::Unreachable,
         "HTTP status 407"},
        {"redirect", Answer::Status(302, "error_code=0"), PackageResult::Failed, 51, SettingsResult::Unreachable,
         "HTTP status 302"},
        {"closed", Answer::CloseConnection(), PackageResult::Failed, 51, SettingsResult::Unreachable,
         "the server closed the connection"},
        {"cut body", Answer::CloseInBody(QByteArray(4096, 'y')), PackageResult::Failed, 51,
         SettingsResult::Unreachable, "the answer was cut short"},
        {"binary reply", Answer::RawBytes(QByteArray("\x00\x01\x02\xff\xfe\r\n\r\n", 9)), PackageResult::Failed, 51,
         SettingsResult::Unreachable, "malformed answer"},
        {"bad status line", Answer::RawBytes("HTTP/1.1 abc\r\n\r\n"), PackageResult::Failed, 51,
         SettingsResult::Unreachable, "malformed answer"},
    };
    for (const Case& c : cases) {
        auto server = MakeServer();
        server->SetDefaultAnswer(c.answer);
        auto manager = ManagerFor(*server);
        // Declared after the manager, so the lines checked come from the two requests and not from
        // the manager's construction.
        const ErrorLines errors;
        // Returns once the outcome is settled, so code and outcome can be read on the next lines
        // without waiting.
        manager->RequestSettings();
        EXPECT_EQ(manager->ErrorCode(), c.settingsCode) << c.name;
        EXPECT_EQ(manager->SettingsOutcome(), c.settings) << c.name;
        // Sending is allowed for code 0 alone. An unreachable server therefore blocks it just as a
        // refusing one does.
        EXPECT_EQ(manager->IsSendingAllowed(), c.settingsCode == 0) << c.name;

        const Delivery delivery = DeliverOne(*manager);
        EXPECT_EQ(delivery.calls, 1) << c.name;
        EXPECT_EQ(delivery.result, c.package) << c.name;
        // Looks at the first character: an empty text means that neither request may have logged
        // an error.
        if (*c.logged) {
            EXPECT_TRUE(errors.AnyContains(c.logged)) << c.name << ":\n" << errors.All();
        } else {
            EXPECT_EQ(errors.All(), "") << c.name;
        }
        // The reason may come from either request, so the beginnings are checked apart: each
        // request that failed has to have its own line.
        if (c.package != PackageResult::Delivered) {
            EXPECT_TRUE(errors.AnyContains("Package not delivered: ")) << c.name << ":\n" << errors.All();
        }
        if (c.settings == SettingsResult::Unreachable) {
            EXPECT_TRUE(errors.AnyContains("Settings request failed: ")) << c.name << ":\n" << errors.All();
        }
    }
}

// A "try later" is a 503 or 429 whose Retry-After can be read, to either request; the wait is
// counted from the answer, and the server named as the failure lines name it.
TEST_P(Transport, TryLaterAnswersTellTheWaitAsked)
{
    struct Case
    {
        const char* name;
        int status;
        QByteArray retryAfter; // empty: no such header
        // Empty where no wait may be reported: the header is missing or unreadable, or the status
        // is neither 503 nor 429.
        std::optional<qint64> seconds;
    };
    const Case cases[] = {
        {"503 with seconds", 503, "120", 120},
        {"429 with seconds", 429, "30", 30},
        {"503 with a date a minute ahead", 503, "DATE+60", 60},
        {"503 with a date gone by", 503, "Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"503 with an unreadable value", 503, "soon", std::nullopt},
        {"503 without one", 503, "", std::nullopt},
        {"500 with one", 500, "120", std::nullopt},
        {"403 with one", 403, "120", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray value = c.retryAfter;
        // The date has to lie ahead of the moment the test runs, so it is written here. The C
        // locale gives English day and month names on any machine, as the header demands. Its
        // whole seconds drop the fraction: written at 12:00:00.700, it says 12:01:00, 59.3 s away,
        // which a started second counted in full makes 60.
        if (value == "DATE+60")
            value = QLocale::c()
                        .toString(QDateTime::currentDateTimeUtc().addSecs(60), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                        .toLatin1();
        Answer answer = Answer::Status(c.status);
        if (!value.isEmpty())
            answer.headers << "Retry-After: " + value;
        // Each kind of request gets a server and a manager of its own; otherwise a wait noted for
        // the first could pass for that of the second.
        for (const bool settings : {true, false}) {
            SCOPED_TRACE(settings ? "to the settings request" : "to a package");
            auto server = MakeServer();
            server->SetDefaultAnswer(answer);
            auto manager = ManagerFor(*server);
            // Taken before the request goes out. Together with the time after it, this brackets
            // the moment the answer may have come.
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            if (settings)
                manager->RequestSettings();
            else
                EXPECT_EQ(DeliverOne(*manager).result, PackageResult::Failed);
            const std::optional<INetworkManager::RetryLater> asked = manager->AskedToRetryLater();
            // An ASSERT, because the comparison below reads both optionals. Once they agree,
            // checking one of them is enough.
            ASSERT_EQ(asked.has_value(), c.seconds.has_value());
            if (!asked)
                continue;
            // A date is counted from the answer, which may come a second later.
            EXPECT_NEAR(static_cast<double>(asked->seconds), static_cast<double>(*c.seconds), 1.0);
            // The time is kept beside the seconds, so the end of the wait can be worked out later:
            // an answer at t asking for 120 s ends it at t + 120000 ms.
            EXPECT_GE(asked->askedAtMs, before);
            EXPECT_LE(asked->askedAtMs, QDateTime::currentMSecsSinceEpoch());
            EXPECT_EQ(asked->server, Scheme() + QStringLiteral("://") + server->HostAndPort() + QLatin1Char('/'));
        }
    }
}

// One connection for the whole run: the settings request's, handshake and all, serves every
// package after it.
TEST_P(Transport, TheSettingsConnectionCarriesThePackages)
{
    auto server = MakeServer();
    auto manager = ManagerFor(*server);
    manager->RequestSettings();
    ASSERT_EQ(manager->SettingsOutcome(), SettingsResult::Allowed);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(DeliverOne(*manager).result, PackageResult::Delivered);
    // One settings request and three packages make four requests, and all of them have to share
    // one accepted connection.
    EXPECT_EQ(server->Requests().size(), 4);
    EXPECT_EQ(server->AcceptedConnections(), 1);
}

// The case of a buggy server that sends a second "200": it must not stand for the next
// package, which the server refuses with 500.
TEST_P(Transport, AStrayAnswerIsNoPackagesAnswer)
{
    auto server = MakeServer();
    // The answers are used in order. The stray 200 follows the first one without delay, so it may
    // already lie in the connection when the second package is about to be sent.
    server->SetAnswers(QStringLiteral("/index.php"),
                       {Answer::WithStray(200, "stored", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0),
                        Answer::Status(500)});
    auto manager = ManagerFor(*server);
    EXPECT_EQ(DeliverOne(*manager).result, PackageResult::Delivered);
    // If the stray 200 were taken for this package's answer, the result would be Delivered and a
    // package the server turned down would count as stored.
    EXPECT_EQ(DeliverOne(*manager).result, PackageResult::Failed);
    // Shows that the second package really reached the server and was not settled by bytes left
    // over from the first.
    EXPECT_EQ(server->RequestsTo(QStringLiteral("/index.php")).size(), 2);
}

// A server that echoes package ids, then sends one answer more than it was asked for, late,
// behind the answer to a package: whatever the stray answer carries, it does not acknowledge
// the next package, which the server never answers, and that package's connection goes.
TEST_P(Transport, AStrayAnswerLateBehindAnEchoingServersAnswerAcknowledgesNothing)
{
    // Ids of 32 equal characters are easy to tell apart: 'a' is the first package, 'b' the second,
    // whose id no answer ever carries.
    const QByteArray firstId(32, 'a');
    const struct
    {
        const char* name;
        QByteArray stray;
    } cases[] = {
        {"without an id", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"with the answered package's id",
         "HTTP/1.1 200 OK\r\nX-Norvex-Package-Id: " + firstId + "\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = MakeServer();
        // The server sends the id of a request back with its answer. A client that has seen this
        // can expect the id in later answers too, and so recognise one that belongs to another
        // package.
        server->SetEchoedHeader(HttpPackageClient::PackageIdHeader);
        // The stray answer comes 200 ms after the first, when the second package is already
        // waiting. The server itself stays silent on that package, so whatever arrives for it is
        // the stray.
        server->SetAnswers(QStringLiteral("/index.php"),
                           {Answer::WithStray(200, "stored", c.stray, 200), Answer::NeverAnswer()});
        auto manager = ManagerFor(*server);
        const ErrorLines errors;
        std::vector<PackageResult> results;
        manager->DeliverIdentifiedPackage(EventA, firstId, QByteArray(32, '1'),
                                          [&](PackageResult result) { results.push_back(result); });
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.size() == 1; }, 5000));
        EXPECT_EQ(results[0], PackageResult::Delivered);
        // Sent as soon as the first outcome is known, which is well before the stray answer is
        // due.
        manager->DeliverIdentifiedPackage(EventA, QByteArray(32, 'b'), QByteArray(32, '2'),
                                          [&](PackageResult result) { results.push_back(result); });
        // The 5 s lie below the package time-out of 15 s. The failure thus has to come from the
        // stray answer being turned down, not from waiting in vain.
        ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return results.size() == 2; }, 5000));
        EXPECT_EQ(results[1], PackageResult::Failed);
        EXPECT_TRUE(errors.AnyContains("not taken as an acknowledgement")) << errors.All();
        // After an answer that fits no request, nothing further on that connection can be matched
        // with certainty, so it has to be closed and not used again.
        EXPECT_TRUE(FakeHttpServer::WaitUntil([&] { return server->OpenConnections() == 0; }, 5000));
        // The ids went as headers.
        const QList<FakeHttpServer::Request> posts = server->RequestsTo(QStringLiteral("/index.php"));
        // Two posts for two packages: the failed one is not sent again by the manager itself.
        ASSERT_EQ(posts.size(), 2);
        EXPECT_EQ(posts[0].Header("X-Norvex-Package-Id"), firstId);
        EXPECT_EQ(posts[0].Header("X-Norvex-Event-Ids"), QByteArray(32, '1'));
    }
}

// An endless answer to the settings request is read up to the limit, and no further.
TEST_P(Transport, AnEndlessSettingsAnswerIsCutAtItsLimit)
{
    auto server = MakeServer();
    server->SetAnswer(QStringLiteral("/get_settings.php"), Answer::EndlessChunks("error_code=6&"));
    auto manager = ManagerFor(*server);
    QElapsedTimer elapsed;
    elapsed.start();
    manager->RequestSettings();
    // Ending before the time-out shows that the limit stopped the reading, as the server would
    // have gone on sending.
    EXPECT_LT(elapsed.elapsed(), NetworkManager::SettingsTimeoutMs);
    // The part read up to the limit is still evaluated; reaching the limit is no failure of the
    // request. The text repeats "error_code=6&", so the code is found near its beginning.
    EXPECT_EQ(manager->ErrorCode(), 6);
    EXPECT_EQ(manager->SettingsOutcome(), SettingsResult::NotAllowed);
}

// Slow: waits out both time-outs, at once.
TEST_P(Transport, NoAnswerEndsBothRequestsAfterTheirTimeOuts)
{
    auto server = MakeServer();
    server->SetDefaultAnswer(Answer::NeverAnswer());
    auto manager = ManagerFor(*server);
    const ErrorLines errors;
    auto delivery = std::make_shared<Delivery>();
    QElapsedTimer elapsed;
    elapsed.start();
    // The package goes first because RequestSettings does not return before its own outcome. Both
    // time-outs then run side by side, and the test takes about 15 s instead of 25.
    manager->DeliverPackage(EventA, [delivery](PackageResult result) {
        delivery->result = result;
        ++delivery->calls;
    });
    manager->RequestSettings();
    // The 500 ms allow for a timer that fires a little early. The same allowance is made for the
    // package below.
    EXPECT_GE(elapsed.elapsed(), NetworkManager::SettingsTimeoutMs - 500);
    EXPECT_EQ(manager->SettingsOutcome(), SettingsResult::Unreachable);
    const std::string named = (Scheme() + QStringLiteral("://") + server->HostAndPort() + QStringLiteral("/: ")).toStdString();
    EXPECT_TRUE(errors.AnyContains("Settings request failed: " + named + "no answer within 10000 ms")) << errors.All();

    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return delivery->calls > 0; }, 30000));
    // Measured from the common start, not from the end of the settings request, so the package's
    // time-out must not have been cut short by the other's.
    EXPECT_GE(elapsed.elapsed(), NetworkManager::PackageTimeoutMs - 500);
    EXPECT_EQ(delivery->result, PackageResult::Failed);
    EXPECT_TRUE(errors.AnyContains("Package not delivered: " + named + "no answer within 15000 ms")) << errors.All();
    // A package without an answer may have been stored all the same, so the manager does not
    // repeat it on its own.
    EXPECT_EQ(server->RequestsTo(QStringLiteral("/index.php")).size(), 1);
}

// A name whose first address drops every connection attempt and whose second one works: both
// requests are answered at once, over the second, with the certificate checked against the name.
TEST_P(Transport, ANameWhoseFirstAddressNeverAnswersDeliversOverTheNext)
{
    auto server = MakeServer();
    const BlackholeListener blackhole(server->Port());
    // Whether an address that swallows connection attempts can be had depends on the machine, so
    // its absence skips the test and does not fail it.
    if (!blackhole.IsArranged())
        GTEST_SKIP() << "no address that drops connection attempts here: " << blackhole.Why().toStdString();
    const QList<QHostAddress> addresses{blackhole.Address(), QHostAddress(QHostAddress::LocalHost)};
    // Declared before the manager, as the address list is: the resolver refers to both and may be
    // called for as long as the manager lives.
    int lookups = 0;
    auto manager = MakeManager(Scheme(), QStringLiteral("localhost:%1").arg(server->Port()),
                               Tls() ? m_certificates.CaBundle() : QString(),
                               [&](const QString& host, QObject*, Norvex::Tracking::TcpConnector::Resolved resolved) {
                                   // The resolver is given the bare name, without the port that
                                   // the host setting carries.
                                   EXPECT_EQ(host, QStringLiteral("localhost"));
                                   ++lookups;
                                   resolved(addresses, QString());
                               });
    QElapsedTimer elapsed;
    elapsed.start();
    manager->RequestSettings();
    // Read right after the settings request, which includes the look-up, the fallback to the
    // second address and, for https, the handshake.
    const qint64 settingsMs = elapsed.elapsed();
    EXPECT_EQ(manager->SettingsOutcome(), SettingsResult::Allowed);
    const Delivery delivery = DeliverOne(*manager);
    EXPECT_EQ(delivery.result, PackageResult::Delivered);
    // Far below the 10 s a lone attempt at the first address would cost; the figure is printed.
    EXPECT_LT(settingsMs, 5000);
    std::cout << Scheme().toStdString() << ": settings answered past " << blackhole.Address().toString().toStdString()
              << " after " << settingsMs << " ms" << std::endl;
    EXPECT_EQ(server->Requests().size(), 2);
    // The package went on the settings request's connection: one look-up, one connection.
    EXPECT_EQ(lookups, 1);
    // The attempt at the first address does not show here, as it never reaches the server. A
    // second connection would mean that the package had gone through the addresses again.
    EXPECT_EQ(server->AcceptedConnections(), 1);
}

// For what exists with https alone. It has no scheme parameter, so each of its tests runs once.
class Tls : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_certificates.IsValid()) << m_certificates.Error().toStdString(); }
    TestCertificates m_certificates;
};

// Every failed handshake is named, for the settings request and for a package alike, and
// nothing is delivered.
TEST_F(Tls, FailedHandshakesSayWhatFailed)
{
    const TestCertificates::Identity server = m_certificates.Server();
    // The first and the last row expect the same text: a bundle without certificates adds no trust
    // and ends like no bundle at all. In the self-signed and wrong-name rows the bundle is a good
    // one, so the server's certificate alone is at fault.
    const struct
    {
        const char* name;
        TestCertificates::Identity identity; // empty: a plain-http server
        QString caBundle;
        const char* logged;
    } cases[] = {
        {"untrusted issuer", server, QString(), "TLS handshake failed: untrusted issuer"},
        {"self-signed", m_certificates.SelfSigned(), m_certificates.CaBundle(), "TLS handshake failed: self-signed certificate"},
        {"wrong host name", m_certificates.WrongName(), m_certificates.CaBundle(), "TLS handshake failed: host name mismatch"},
        {"not TLS", {}, m_certificates.CaBundle(), "not TLS"},
        {"bundle without certificates", server, m_certificates.NotABundle(), "TLS handshake failed: untrusted issuer"},
    };
    for (const auto& c : cases) {
        // An empty certificate selects a plain http server, which the manager still addresses as
        // https. That is the "not TLS" row.
        auto fake = c.identity.certificate.isEmpty()
            ? std::make_unique<FakeHttpServer>()
            : std::make_unique<FakeHttpServer>(c.identity.certificate, c.identity.key);
        ASSERT_TRUE(fake->IsListening()) << c.name;
        const ErrorLines errors;
        auto manager = MakeManager(QStringLiteral("https"), fake->HostAndPort(), c.caBundle);
        manager->RequestSettings();
        EXPECT_EQ(manager->SettingsOutcome(), SettingsResult::Unreachable) << c.name;
        EXPECT_EQ(manager->ErrorCode(), NetworkManager::RequestFailedCode) << c.name;
        const std::string named = "https://" + fake->HostAndPort().toStdString() + "/: ";
        // Matched as the beginning of a longer line: beginning, server and reason must follow one
        // another directly, and details may stand behind them.
        EXPECT_TRUE(errors.AnyContains("Settings request failed: " + named + c.logged)) << c.name << ":\n"
                                                                                             << errors.All();
        // The package meets the same failure after the settings request has met it. It has to be
        // named again and be Failed, not Refused, as the document never got to the server.
        const Delivery delivery = DeliverOne(*manager);
        EXPECT_EQ(delivery.calls, 1) << c.name;
        EXPECT_EQ(delivery.result, PackageResult::Failed) << c.name;
        EXPECT_TRUE(errors.AnyContains("Package not delivered: " + named + c.logged)) << c.name << ":\n"
                                                                                           << errors.All();
        // No request may arrive with a failed handshake. For the plain server this also means that
        // no request was sent to it unencrypted instead.
        EXPECT_TRUE(fake->Requests().isEmpty()) << c.name;
    }
}

TEST_F(Tls, ABundleWithoutCertificatesIsReported)
{
    // Declared before the manager here, since the line is logged while the manager is being
    // constructed.
    const ErrorLines errors;
    // No request is made, so nothing has to listen at this address. The manager is gone again at
    // the end of the statement.
    MakeManager(QStringLiteral("https"), QStringLiteral("127.0.0.1:1"), m_certificates.NotABundle());
    EXPECT_TRUE(errors.AnyContains("holds no readable PEM certificate")) << errors.All();
}

// Slow: a server that takes the connection and never says a word of the handshake.
TEST_F(Tls, AHandshakeThatNeverEndsIsTimedOutAndNamed)
{
    // The connection itself comes about, so connecting is not what fails; the client's first
    // handshake message just stays without a reply.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    auto manager = MakeManager(QStringLiteral("https"), QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()),
                               m_certificates.CaBundle());
    const ErrorLines errors;
    auto delivery = std::make_shared<Delivery>();
    // Started before the settings request, so that both wait at the same time and the test lasts
    // as long as the longer time-out.
    manager->DeliverPackage(EventA, [delivery](PackageResult result) {
        delivery->result = result;
        ++delivery->calls;
    });
    QElapsedTimer elapsed;
    elapsed.start();
    manager->RequestSettings();
    // The handshake counts towards the request's time-out and gets no extra time: 10 s and 2 s of
    // slack. With a separate limit added on top, the request would take longer.
    EXPECT_LT(elapsed.elapsed(), NetworkManager::SettingsTimeoutMs + 2000);
    EXPECT_EQ(manager->SettingsOutcome(), SettingsResult::Unreachable);
    const std::string named = "https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/: ";
    // Says "TLS handshake time-out" in front of the text that a server silent after the handshake
    // gets, so the log tells the two apart.
    EXPECT_TRUE(errors.AnyContains("Settings request failed: " + named + "TLS handshake time-out: no answer within 10000 ms"))
        << errors.All();
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return delivery->calls > 0; }, 30000));
    EXPECT_EQ(delivery->result, PackageResult::Failed);
    // The package has its own limit, so its line says 15000 ms where that of the settings request
    // says 10000 ms.
    EXPECT_TRUE(errors.AnyContains("Package not delivered: " + named + "TLS handshake time-out: no answer within 15000 ms"))
        << errors.All();
}

} // namespace
