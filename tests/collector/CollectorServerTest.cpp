#include "collector/CollectorServer.h"
#include "collector/EventStore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

using namespace Norvex::Collector;

namespace {

const char PackageTarget[] = "/index.php?key=demo&version=1.2.0.0&tracker=1.0.0.0&cur_time_local=2024-05-01T12:00:00";
const char SettingsTarget[] = "/get_settings.php?key=demo&version=1.2.0.0&tracker=1.0.0.0";
const char XmlType[] = "text/xml;charset=utf-8";

std::string Package(const std::string& name = "ExportDone")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">"
           "\n<event name=\"AppStart\"/>"
           "\n<event name=\""
           + name
           + "\">\n    <param name=\"format\" type=\"text\" value=\"mp4\"/>\n"
             "    <param name=\"size\" type=\"numeric\" value=\"12\"/>\n</event></package>";
}

// Answers requests with the actions it was given, then normally.
class ScriptedFaults : public FaultPolicy
{
public:
    explicit ScriptedFaults(std::deque<FaultDecision::Action> script) : m_script(std::move(script)) {}
    FaultDecision Decide(Endpoint) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        FaultDecision decision;
        if (!m_script.empty()) {
            decision.action = m_script.front();
            m_script.pop_front();
        }
        return decision;
    }

private:
    std::mutex m_mutex;
    std::deque<FaultDecision::Action> m_script;
};

class CollectorServerTest : public ::testing::Test
{
protected:
    void Start(CollectorConfig config = CollectorConfig(), std::shared_ptr<FaultPolicy> faults = nullptr)
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_store.Open(m_dir.filePath(QStringLiteral("db.sqlite")), EventStore::OpenMode::CreateOrOpen));
        config.port = 0;
        m_server = std::make_unique<CollectorServer>(m_store, config, std::move(faults));
        m_port = m_server->Bind();
        ASSERT_GT(m_port, 0) << m_server->LastError().toStdString();
        m_thread = std::thread([this] { m_served = m_server->Run(); });
    }

    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
            m_thread.join();
            EXPECT_TRUE(m_served);
        }
    }

    httplib::Client Client() const
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(10, 0);
        return client;
    }

    StoreTotals Totals()
    {
        StoreTotals totals;
        EXPECT_TRUE(m_store.ReadTotals(totals));
        return totals;
    }

    QTemporaryDir m_dir;
    EventStore m_store;
    std::unique_ptr<CollectorServer> m_server;
    std::thread m_thread;
    bool m_served = false;
    int m_port = 0;
};

TEST_F(CollectorServerTest, StoresAWellFormedPackageWithItsQuery)
{
    Start();
    const std::string body = Package();
    auto result = Client().Post(PackageTarget, body, XmlType);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);

    std::vector<StoredPackage> packages;
    ASSERT_TRUE(m_store.ReadPackages(packages));
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].receipt.productKey, QStringLiteral("demo"));
    EXPECT_EQ(packages[0].receipt.productVersion, QStringLiteral("1.2.0.0"));
    EXPECT_EQ(packages[0].receipt.tracker, QStringLiteral("1.0.0.0"));
    EXPECT_EQ(packages[0].receipt.curTimeLocal, QStringLiteral("2024-05-01T12:00:00"));
    EXPECT_EQ(packages[0].receipt.bodyBytes, static_cast<qint64>(body.size()));
    EXPECT_FALSE(packages[0].receipt.receivedAt.isEmpty());

    std::vector<StoredEvent> events;
    ASSERT_TRUE(m_store.ReadEvents(0, events));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, QStringLiteral("ExportDone"));
    ASSERT_EQ(events[1].params.size(), 2u);
    EXPECT_EQ(events[1].params[1].name, QStringLiteral("size"));
    EXPECT_EQ(events[1].params[1].type, QStringLiteral("numeric"));
    EXPECT_EQ(events[1].params[1].value, QStringLiteral("12"));
}

struct BadBody
{
    const char* what;
    std::string body;
    int status;
};

void PrintTo(const BadBody& body, std::ostream* out)
{
    *out << body.what;
}

class CollectorServerRefuses : public CollectorServerTest, public ::testing::WithParamInterface<BadBody>
{
};

// Each refused body leaves the database untouched, and the next good package still goes in.
TEST_P(CollectorServerRefuses, StoresNothingAndKeepsServing)
{
    Start();
    auto refused = Client().Post(PackageTarget, GetParam().body, XmlType);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, GetParam().status) << refused->body;
    EXPECT_FALSE(refused->body.empty());
    EXPECT_EQ(Totals().packages, 0);
    EXPECT_EQ(Totals().events, 0);

    auto accepted = Client().Post(PackageTarget, Package(), XmlType);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(Totals().packages, 1);
    EXPECT_EQ(Totals().events, 2);
}

const std::string Whole = Package();

INSTANTIATE_TEST_SUITE_P(
    Bodies, CollectorServerRefuses,
    ::testing::Values(BadBody{"malformed", "<?xml version=\"1.0\"?><package tracker=\"1\"><event name=\"A\"></package>", 400},
                      BadBody{"truncated", Whole.substr(0, Whole.size() / 2), 400},
                      BadBody{"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18), 400},
                      BadBody{"empty", std::string(), 400},
                      BadBody{"oversized", Whole + std::string(8 * 1024 * 1024, ' '), 413}),
    [](const ::testing::TestParamInfo<BadBody>& info) { return std::string(info.param.what); });

// A connection that ends in the middle of its body never reaches the store.
TEST_F(CollectorServerTest, ABodyCutOffByTheConnectionStoresNothing)
{
    Start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string body = Package();
    const std::string request = std::string("POST ") + PackageTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                + "Content-Type: text/xml;charset=utf-8\r\nContent-Length: "
                                + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() - 20);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    char buffer[256];
    while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(fd);

    EXPECT_EQ(Totals().packages, 0);
    auto accepted = Client().Post(PackageTarget, body, XmlType);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
}

TEST_F(CollectorServerTest, ConcurrentPackagesAreAllStoredWhole)
{
    Start();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([this, t] {
            auto client = Client();
            for (int i = 0; i < 5; ++i) {
                auto result = client.Post(PackageTarget, Package("E" + std::to_string(t)), XmlType);
                EXPECT_TRUE(result && result->status == 200);
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(Totals().packages, 20);
    EXPECT_EQ(Totals().events, 40);
    std::vector<NameCount> counts;
    ASSERT_TRUE(m_store.ReadCountsByName(counts));
    ASSERT_EQ(counts.size(), 5u);
    EXPECT_EQ(counts[0].name, QStringLiteral("AppStart"));
    EXPECT_EQ(counts[0].count, 20);
}

class CollectorServerSettings : public CollectorServerTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(CollectorServerSettings, AnswersTheConfiguredCodeAndRecordsTheRequest)
{
    CollectorConfig config;
    config.errorCode = GetParam();
    Start(config);
    auto result = Client().Post(SettingsTarget, std::string(), XmlType);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "error_code=" + std::to_string(GetParam()));

    std::vector<CodeCount> counts;
    ASSERT_TRUE(m_store.ReadSettingsCounts(counts));
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].errorCode, GetParam());
    EXPECT_EQ(counts[0].count, 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, CollectorServerSettings, ::testing::Values(0, 7, 99));

TEST_F(CollectorServerTest, InjectedFaultsStoreNothing)
{
    Start(CollectorConfig(), std::make_shared<ScriptedFaults>(std::deque<FaultDecision::Action>{
                                 FaultDecision::Action::ServerError, FaultDecision::Action::DropConnection}));
    auto client = Client();
    auto failed = client.Post(PackageTarget, Package(), XmlType);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    auto dropped = Client().Post(PackageTarget, Package(), XmlType);
    EXPECT_FALSE(dropped && dropped->status == 200 && dropped.error() == httplib::Error::Success);
    EXPECT_EQ(Totals().packages, 0);

    auto accepted = Client().Post(PackageTarget, Package(), XmlType);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(Totals().packages, 1);
}

TEST_F(CollectorServerTest, UnknownEndpointsAreNotFound)
{
    Start();
    auto result = Client().Get("/index.php");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_NE(result->body.find("POST /index.php"), std::string::npos);
}

TEST_F(CollectorServerTest, ATakenPortIsAnError)
{
    Start();
    CollectorConfig config;
    config.port = m_port;
    CollectorServer second(m_store, config);
    EXPECT_EQ(second.Bind(), -1);
    EXPECT_TRUE(second.LastError().contains(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(m_port)))
        << second.LastError().toStdString();
}

// Stop() right after the serving thread starts must still end Run().
TEST(CollectorServerStop, EndsRunEvenBeforeItServes)
{
    QTemporaryDir dir;
    EventStore store;
    ASSERT_TRUE(store.Open(dir.filePath(QStringLiteral("db.sqlite")), EventStore::OpenMode::CreateOrOpen));
    for (int i = 0; i < 20; ++i) {
        CollectorConfig config;
        config.port = 0;
        CollectorServer server(store, config);
        ASSERT_GT(server.Bind(), 0);
        bool served = false;
        std::thread thread([&] { served = server.Run(); });
        server.Stop();
        thread.join();
        EXPECT_TRUE(served);
    }
}

} // namespace
