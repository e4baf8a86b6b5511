/*
 * Checks the random fault policy at three levels: parsing its option list, drawing decisions from
 * it, and serving with it in a real collector. The parsing and drawing tests call the policy
 * directly. The rest use a fixture that runs a server on its own thread over a temporary database,
 * posts to it with a real HTTP client and then reads the store to see what was kept. Seeds are
 * fixed, so the random draws repeat from run to run.
 */
#include "collector/CollectorServer.h"
#include "collector/EventStore.h"
#include "collector/RandomFaultPolicy.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace Norvex::Collector;
using Action = FaultDecision::Action;

namespace {

// One accepted list with the values it must produce. The rates are filled by position: server
// error, dropped connection and delay come first, and busy is the fifth, which is why the busy
// case spells out the zeros before it.
struct GoodSpec
{
    const char* list;
    FaultRates package;
    FaultRates settings;
    long long delayMs;
};

// Names the case after its list, so ctest shows "error=0.1" and not the struct's bytes.
void PrintTo(const GoodSpec& good, std::ostream* os)
{
    *os << '"' << good.list << '"';
}

class FaultSpecAccepted : public ::testing::TestWithParam<GoodSpec>
{
};

TEST_P(FaultSpecAccepted, GivesTheRates)
{
    // The outputs start with values that no case leaves in place, so the test also proves that
    // Parse resets what the list doesn't mention. For "error=0.1", the old 0.5 for closing must
    // become 0 and the delay of 1 must become 16000.
    FaultRates package{0.5, 0.5, 0};
    FaultRates settings{0.5, 0.5, 0};
    std::chrono::milliseconds delay{1};
    std::string error;
    ASSERT_TRUE(RandomFaultPolicy::Parse(GetParam().list, package, settings, delay, error)) << error;
    EXPECT_DOUBLE_EQ(package.serverError, GetParam().package.serverError);
    EXPECT_DOUBLE_EQ(package.dropConnection, GetParam().package.dropConnection);
    EXPECT_DOUBLE_EQ(package.delay, GetParam().package.delay);
    EXPECT_DOUBLE_EQ(settings.serverError, GetParam().settings.serverError);
    EXPECT_DOUBLE_EQ(settings.dropConnection, GetParam().settings.dropConnection);
    EXPECT_DOUBLE_EQ(settings.delay, GetParam().settings.delay);
    EXPECT_DOUBLE_EQ(package.busy, GetParam().package.busy);
    EXPECT_DOUBLE_EQ(settings.busy, GetParam().settings.busy);
    EXPECT_EQ(delay.count(), GetParam().delayMs);
}

// Rates of one endpoint may add up to 1, as 0.7, 0.2 and 0.1 do. The endpoints are summed apart:
// busy 0.5 for packages and 1 for settings pass together.
INSTANTIATE_TEST_SUITE_P(
    Specs, FaultSpecAccepted,
    ::testing::Values(GoodSpec{"error=0.1", {0.1, 0, 0}, {}, 16000},
                      GoodSpec{"error=0.1,close=0.2,delay=0.3", {0.1, 0.2, 0.3}, {}, 16000},
                      GoodSpec{"settings-error=1", {}, {1, 0, 0}, 16000},
                      GoodSpec{"settings-close=0.5,settings-delay=0.5,delay-ms=250", {}, {0, 0.5, 0.5}, 250},
                      GoodSpec{"error=0.7,close=0.2,delay=0.1", {0.7, 0.2, 0.1}, {}, 16000},
                      GoodSpec{"delay=0,error=0", {}, {}, 16000},
                      GoodSpec{"busy=0.5,settings-busy=1", {0, 0, 0, 0, 0.5}, {0, 0, 0, 0, 1}, 16000}));

class FaultSpecRefused : public ::testing::TestWithParam<const char*>
{
};

// A refused list changes nothing the caller holds, and says why.
TEST_P(FaultSpecRefused, KeepsTheOldRates)
{
    // Values that differ from zero make a partial write visible. "error=0.1," begins with a valid
    // entry, yet package.serverError must still be 0.25 after the trailing comma gets the list
    // refused.
    FaultRates package{0.25, 0, 0};
    FaultRates settings{0, 0.25, 0};
    std::chrono::milliseconds delay{7};
    std::string error;
    EXPECT_FALSE(RandomFaultPolicy::Parse(GetParam(), package, settings, delay, error));
    EXPECT_FALSE(error.empty());
    EXPECT_DOUBLE_EQ(package.serverError, 0.25);
    EXPECT_DOUBLE_EQ(settings.dropConnection, 0.25);
    EXPECT_EQ(delay.count(), 7);
}

// Besides malformed numbers and names, this covers empty entries at either end, rates of one
// endpoint that add up to 1.2, and a delay too large to accept.
INSTANTIATE_TEST_SUITE_P(Specs, FaultSpecRefused,
                         ::testing::Values("", "error", "error=", "error=1.5", "error=-0.1", "error=nan",
                                           "error=0.1x", "bogus=0.1", "error=0.6,close=0.6", "error=0.1,",
                                           ",error=0.1", "delay-ms=-5", "delay-ms=abc", "delay-ms=99999999999",
                                           "settings-delay=inf", "busy=0.6,error=0.6"));

std::vector<FaultDecision> Decisions(std::uint64_t seed, int count)
{
    RandomFaultPolicy policy({0.2, 0.2, 0.2}, {}, std::chrono::milliseconds(5), seed);
    std::vector<FaultDecision> decisions;
    for (int i = 0; i < count; ++i)
        decisions.push_back(policy.Decide(Endpoint::Package));
    return decisions;
}

bool Same(const std::vector<FaultDecision>& a, const std::vector<FaultDecision>& b)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].action != b[i].action || a[i].delay != b[i].delay)
            return false;
    }
    return a.size() == b.size();
}

TEST(RandomFaultPolicy, TheSameSeedRepeatsTheSameDecisions)
{
    EXPECT_TRUE(Same(Decisions(42, 300), Decisions(42, 300)));
    EXPECT_FALSE(Same(Decisions(42, 300), Decisions(43, 300)));
}

// Each endpoint follows its own rates; a delayed answer is otherwise a normal one.
TEST(RandomFaultPolicy, EachEndpointFollowsItsRates)
{
    // Three rates of 0.25 leave 0.25 for normal answers, so each of the four outcomes is expected
    // about 1000 times in 4000 draws. The bounds below accept 801 to 1199.
    RandomFaultPolicy policy({0.25, 0.25, 0.25}, {0, 0, 0}, std::chrono::milliseconds(1234), 7);
    int errors = 0, drops = 0, delays = 0, answers = 0;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) {
        const FaultDecision decision = policy.Decide(Endpoint::Package);
        if (decision.action == Action::ServerError)
            ++errors;
        else if (decision.action == Action::DropConnection)
            ++drops;
        else if (decision.delay.count() > 0) {
            // Reached only when the action is neither an error nor a drop, so a delay is counted
            // on an Answer decision.
            ++delays;
            EXPECT_EQ(decision.delay.count(), 1234);
        } else
            ++answers;
        EXPECT_FALSE(decision.action != Action::Answer && decision.delay.count() > 0);
    }
    for (const int count : {errors, drops, delays, answers}) {
        EXPECT_GT(count, draws / 5);
        EXPECT_LT(count, draws * 3 / 10);
    }
    for (int i = 0; i < 500; ++i) {
        const FaultDecision decision = policy.Decide(Endpoint::Settings);
        EXPECT_EQ(decision.action, Action::Answer);
        EXPECT_EQ(decision.delay.count(), 0);
    }
    // Normal answers are not counted as injected, and the 500 settings draws at zero rates add
    // nothing to the total.
    EXPECT_EQ(policy.Injected(), errors + drops + delays);
    EXPECT_EQ(policy.Summary(), std::to_string(errors + drops + delays) + " faults: package 500 x"
                                    + std::to_string(errors) + ", closed x" + std::to_string(drops) + ", delayed x"
                                    + std::to_string(delays) + "; settings 500 x0, closed x0, delayed x0");
}

// Start must be called by each test, since the rates differ. The server works on m_store by
// reference, so the store is declared before it and is destroyed after it.
class FaultyCollector : public ::testing::Test
{
protected:
    void Start(FaultRates package, FaultRates settings, std::chrono::milliseconds delay)
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_store.Open(m_dir.filePath(QStringLiteral("db.sqlite")), EventStore::OpenMode::CreateOrOpen));
        CollectorConfig config;
        // Port 0 lets the system pick a free port, which Bind returns. Binding comes before the
        // thread starts, so m_port is known before any request is made.
        config.port = 0;
        m_server = std::make_unique<CollectorServer>(
            m_store, config, std::make_shared<RandomFaultPolicy>(package, settings, delay, 1));
        m_port = m_server->Bind();
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server->Run(); });
    }

    void TearDown() override
    {
        if (m_server) {
            // Run returns once the server is stopped, so Stop has to come before join, or the join
            // would wait forever.
            m_server->Stop();
            m_thread.join();
        }
    }

    httplib::Result Post(const char* target, const std::string& body, int timeoutMs = 10000)
    {
        httplib::Client client("127.0.0.1", m_port);
        // The timeout is passed as seconds and microseconds: 200 ms becomes 0 and 200000.
        client.set_read_timeout(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
        return client.Post(target, body, "text/xml;charset=utf-8");
    }

    qint64 StoredPackages()
    {
        StoreTotals totals;
        EXPECT_TRUE(m_store.ReadTotals(totals));
        return totals.packages;
    }

    QTemporaryDir m_dir;
    EventStore m_store;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
    int m_port = 0;
};

const char PackageTarget[] = "/index.php?key=k&version=1.0.0.0&tracker=1.0.0.0&cur_time_local=2024-05-01T12:00:00";
const char SettingsTarget[] = "/get_settings.php?key=k&version=1.0.0.0&tracker=1.0.0.0";
const std::string Body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">\n<event name=\"A\"/>"
                         "</package>";

TEST_F(FaultyCollector, ServerErrorsAndClosedConnectionsStoreNothing)
{
    // The two package rates add up to 1, which leaves no room for a normal answer, so any stored
    // package would be an error.
    Start({0.5, 0.5, 0}, {1, 0, 0}, std::chrono::milliseconds(0));
    int errors = 0, cut = 0;
    for (int i = 0; i < 20; ++i) {
        auto result = Post(PackageTarget, Body);
        if (result && result->status == 500)
            ++errors;
        else
            ++cut; // no answer, or one whose body never came
    }
    EXPECT_GT(errors, 0);
    EXPECT_GT(cut, 0);
    EXPECT_EQ(StoredPackages(), 0);
    auto settings = Post(SettingsTarget, std::string());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 500);
}

// The case that makes delivery at least once: the client gives up on a slow answer, the
// server stores the package all the same, and the client's documents go out again later.
TEST_F(FaultyCollector, ADelayedAnswerIsStoredAfterTheClientGaveUp)
{
    // The server waits 1500 ms while the client reads for only 200 ms, so the first count is taken
    // well before the package is stored.
    Start({0, 0, 1}, {}, std::chrono::milliseconds(1500));
    EXPECT_FALSE(Post(PackageTarget, Body, 200));
    EXPECT_EQ(StoredPackages(), 0);
    QElapsedTimer clock;
    clock.start();
    // Polling ends as soon as the package appears, and the 10 s limit keeps a package that never
    // arrives from hanging the test.
    while (StoredPackages() == 0 && clock.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(StoredPackages(), 1);
}

// A busy answer is what an overloaded collector gives: 503 with its Retry-After, nothing stored.
TEST_F(FaultyCollector, BusyAnswersAre503WithRetryAfterAndStoreNothing)
{
    FaultRates busy;
    busy.busy = 1;
    Start(busy, busy, std::chrono::milliseconds(0));
    for (const char* target : {PackageTarget, SettingsTarget}) {
        SCOPED_TRACE(target);
        // Comparing pointers is enough here, because the loop holds the addresses of these same
        // two arrays.
        auto result = Post(target, target == PackageTarget ? Body : std::string());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 503);
        EXPECT_EQ(result->get_header_value("Retry-After"), "10");
    }
    EXPECT_EQ(StoredPackages(), 0);
    StoreTotals totals;
    ASSERT_TRUE(m_store.ReadTotals(totals));
    EXPECT_EQ(totals.settingsRequests, 0);
}

// A package answered twice: stored once, and the second, unsolicited "200 OK" is what a
// client that posts again on the kept connection reads as its next answer.
TEST_F(FaultyCollector, AStrayAnswerFollowsAStoredPackagesAnswer)
{
    FaultRates twice;
    twice.stray = 1;
    Start(twice, {}, std::chrono::milliseconds(0));
    // One client is kept for both posts, unlike in Post, which opens a new one each time: the
    // stray answer can only be read on the connection it was sent on.
    httplib::Client client("127.0.0.1", m_port);
    client.set_keep_alive(true);
    auto first = client.Post(PackageTarget, Body, "text/xml;charset=utf-8");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_NE(first->body.find("stored package"), std::string::npos) << first->body;
    auto second = client.Post(PackageTarget, Body, "text/xml;charset=utf-8");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "ok\n") << "the stray answer, taken for the second post's";
    // The first package is certainly stored, as its answer said so. The second post returned with
    // the stray answer, so its own package may not be stored yet.
    EXPECT_GE(StoredPackages(), 1);
}

} // namespace
