// Connections over every address of a name: a first address that never answers must cost one
// attempt delay, not the request's whole time limit.

#include "BlackholeListener.h"
#include "Tracking/NorvexTracker/Tracker/TcpConnector_p.h"
#include "support/FakeHttpServer.h"

#include <QElapsedTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include <unistd.h>

namespace {

using Norvex::Testing::BlackholeListener;
using Norvex::Testing::FakeHttpServer;
using Norvex::Tracking::TcpConnector;

// A resolver that answers every name with `addresses` (or with `failure` when there are none).
TcpConnector::Resolver FixedResolver(const TcpConnector::Addresses& addresses, const QString& failure = {})
{
    // Answers from inside the call, before the resolver returns, which is the hardest case for the
    // rule that Start must not call back itself. The lists are captured by value, so the resolver
    // can outlive the arguments it was made from.
    return [addresses, failure](const QString&, QObject*, TcpConnector::Resolved resolved) {
        resolved(addresses, failure);
    };
}

// What the connector's callback reported. A descriptor of -1 means that no address connected, and
// the failure then says why.
struct Outcome
{
    qintptr descriptor = -1;
    QString failure;
    qint64 elapsedMs = 0;
};

// Starts the connector and waits for its one outcome; the result is empty if none came in time.
// The receiver of a descriptor has to close it, so it is closed here, and callers may compare the
// returned number but not use it.
std::optional<Outcome> Connect(TcpConnector& connector, int waitMs = 10000)
{
    std::optional<Outcome> outcome;
    QElapsedTimer elapsed;
    elapsed.start();
    connector.Start([&](qintptr descriptor, const QString& failure) {
        outcome = Outcome{descriptor, failure, elapsed.elapsed()};
    });
    // The callback must come after Start has returned, even when the resolver answers at once.
    EXPECT_FALSE(outcome) << "settled inside Start";
    FakeHttpServer::WaitUntil([&] { return outcome.has_value(); }, waitMs);
    if (outcome && outcome->descriptor >= 0)
        ::close(static_cast<int>(outcome->descriptor));
    return outcome;
}

// Listens on a port the system picks and gives it up when the probe goes out of scope. The number
// returned is therefore one where a connection attempt is refused.
quint16 ClosedPort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

TEST(TcpConnector, TriesTheFamiliesInTurnIpv6First)
{
    const QHostAddress a4(QStringLiteral("192.0.2.1"));
    const QHostAddress b4(QStringLiteral("192.0.2.2"));
    const QHostAddress c4(QStringLiteral("192.0.2.3"));
    const QHostAddress a6(QStringLiteral("2001:db8::1"));
    const QHostAddress b6(QStringLiteral("2001:db8::2"));
    // The order within a family is kept. In the second case the single IPv6 address leads, IPv4
    // follows, and with IPv6 used up the other IPv4 addresses come one after another. A repeated
    // address is tried once, and an empty list stays empty.
    const struct
    {
        TcpConnector::Addresses given;
        TcpConnector::Addresses tried;
    } cases[] = {
        {{a4, b4, a6, b6}, {a6, a4, b6, b4}},
        {{a4, a6, b4, c4}, {a6, a4, b4, c4}},
        {{a6, b6}, {a6, b6}},
        {{a4, a4, a6}, {a6, a4}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TcpConnector::Interleave(c.given), c.tried);
}

TEST(TcpConnector, AFirstAddressThatNeverAnswersCostsOneAttemptDelay)
{
    FakeHttpServer server;
    ASSERT_TRUE(server.IsListening());
    // Set up on the server's port, because the connector tries every address of a name on the same
    // port.
    const BlackholeListener blackhole(server.Port());
    if (!blackhole.IsArranged())
        GTEST_SKIP() << "no address that drops connection attempts here: " << blackhole.Why().toStdString();

    // Given IPv4 first, as a resolver may; the blackhole is tried first all the same when it is IPv6.
    TcpConnector connector(QStringLiteral("stats.test"), server.Port(),
                           FixedResolver({blackhole.Address(), QHostAddress(QHostAddress::LocalHost)}));
    const std::optional<Outcome> outcome = Connect(connector);
    ASSERT_TRUE(outcome);
    EXPECT_GE(outcome->descriptor, 0) << outcome->failure.toStdString();
    EXPECT_EQ(connector.Candidates().first(), blackhole.Address().protocol() == QAbstractSocket::IPv6Protocol
                                                  ? blackhole.Address()
                                                  : QHostAddress(QHostAddress::LocalHost));
    // About one attempt delay; the bound only tells a fallback from a time-out.
    EXPECT_LT(outcome->elapsedMs, 5000);
    std::cout << "connected past " << blackhole.Address().toString().toStdString() << " after "
              << outcome->elapsedMs << " ms" << std::endl;
    // The server has to have seen exactly one connection. This is waited for, since it may take
    // note of it later than the client.
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return server.AcceptedConnections() == 1; }, 5000));
}

TEST(TcpConnector, SaysWhyNoAddressConnected)
{
    const quint16 port = ClosedPort();
    const QHostAddress first(QHostAddress::LocalHost);
    const QHostAddress second(QStringLiteral("127.0.0.3"));
    // A refusal by every address yields the system's text. A resolver's own failure is passed on
    // as it is, and an empty list without a failure text still gets "Host not found" instead of an
    // empty reason.
    const struct
    {
        const char* name;
        TcpConnector::Resolver resolver;
        QString failure;
    } cases[] = {
        {"every address refuses", FixedResolver({first, second}), QStringLiteral("Connection refused")},
        {"the name is unknown", FixedResolver({}, QStringLiteral("Host not found")), QStringLiteral("Host not found")},
        {"the name has no address", FixedResolver({}), QStringLiteral("Host not found")},
    };
    for (const auto& c : cases) {
        TcpConnector connector(QStringLiteral("stats.test"), port, c.resolver);
        const std::optional<Outcome> outcome = Connect(connector);
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome->descriptor, -1) << c.name;
        EXPECT_EQ(outcome->failure, c.failure) << c.name;
    }
}

TEST(TcpConnector, CancelledOrDestroyedItCallsNothing)
{
    FakeHttpServer server;
    for (const bool destroy : {false, true}) {
        auto connector = std::make_unique<TcpConnector>(QStringLiteral("127.0.0.1"), server.Port(), nullptr);
        bool called = false;
        // No waiting happens between Start and the cancelling below, so the attempt is still open
        // when it is given up.
        connector->Start([&called](qintptr descriptor, const QString&) {
            called = true;
            ::close(static_cast<int>(descriptor));
        });
        if (destroy)
            connector.reset();
        else
            connector->Cancel();
        // Leaves time for a late callback to arrive; without it the check below would pass before
        // anything could have gone wrong.
        FakeHttpServer::Drain(100);
        EXPECT_FALSE(called) << (destroy ? "destroyed" : "cancelled");
    }
}

} // namespace
