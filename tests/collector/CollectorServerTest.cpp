#include "collector/CollectorServer.h"
#include "collector/EventStore.h"
#include "support/TestCertificates.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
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

// A connection of our own to the server, for requests the library's client would not make.
class RawConnection
{
public:
    // From `source`, another loopback address, when given.
    explicit RawConnection(int port, const char* source = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // No test waits this long for an answer that comes.
        const timeval patience{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return m_connected; }
    int Descriptor() const { return m_fd; }
    void EndRequest() { ::shutdown(m_fd, SHUT_WR); }

    // False once the server has closed the connection.
    bool Send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends `bytes` one at a time, `pace` apart, until the server answers or closes the
    // connection; returns how many it sent.
    std::size_t Trickle(const std::string& bytes, std::chrono::milliseconds pace)
    {
        std::size_t sent = 0;
        for (; sent < bytes.size(); ++sent) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(pace.count())) != 0 || !Send(bytes.substr(sent, 1)))
                break;
        }
        return sent;
    }

    // Trickle() through a TLS session on this connection.
    std::size_t Trickle(SSL* tls, const std::string& bytes, std::chrono::milliseconds pace)
    {
        std::size_t sent = 0;
        for (; sent < bytes.size(); ++sent) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(pace.count())) != 0 || SSL_write(tls, bytes.data() + sent, 1) != 1)
                break;
        }
        return sent;
    }

    // True when the server closes the connection (or answers) within `wait`.
    bool ClosedWithin(std::chrono::milliseconds wait)
    {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
    }

    // Everything the server sent until it closed the connection or the head and the body it
    // declared arrived; empty when the connection was reset before an answer.
    std::string Answer()
    {
        std::string answer;
        char buffer[4096];
        for (;;) {
            const auto end = answer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto length = answer.find("Content-Length: ");
                if (length != std::string::npos && length < end
                    && answer.size() >= end + 4 + std::stoul(answer.substr(length + 16)))
                    return answer;
            }
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return answer;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The status of the answer, or 0 without one.
    int Status()
    {
        const std::string answer = Answer();
        return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string PackageHead(const std::string& headers)
{
    return std::string("POST ") + PackageTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + XmlType + "\r\n"
           + headers + "\r\n";
}

// `size` bytes of a package that stays well formed however long it gets.
std::string PaddedPackage(std::size_t size)
{
    std::string body = Package();
    body.insert(body.size() - std::string("</package>").size(), size > body.size() ? size - body.size() : 0, ' ');
    return body;
}

std::string Chunked(const std::string& body)
{
    std::string coded;
    constexpr std::size_t Piece = 60 * 1024;
    for (std::size_t at = 0; at < body.size(); at += Piece) {
        const std::size_t n = std::min(Piece, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", n);
        coded += size;
        coded.append(body, at, n);
        coded += "\r\n";
    }
    return coded + "0\r\n\r\n";
}

// gzip (windowBits 31) or deflate as HTTP means it, the zlib format (windowBits 15).
std::string Compressed(const std::string& body, int windowBits)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Waits for `condition` as the QTRY macros do, for at most ten seconds.
template <typename Condition>
bool Eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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
    void Start(CollectorConfig config = CollectorConfig(), std::shared_ptr<FaultPolicy> faults = nullptr,
               std::function<void(const std::string&)> log = nullptr)
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_store.Open(m_dir.filePath(QStringLiteral("db.sqlite")), EventStore::OpenMode::CreateOrOpen));
        config.port = 0;
        m_server = std::make_unique<CollectorServer>(m_store, config, std::move(faults));
        if (log)
            m_server->SetRequestLog(std::move(log));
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

// Events the sender names by id are stored once however often they come; each answer
// carries its package's id back. Ids that do not name every event, or are no ids of ours,
// are not used (nor echoed): such a package is stored as from a sender without ids.
TEST_F(CollectorServerTest, StoresEachEventIdOnceAndEchoesThePackageId)
{
    Start();
    const std::string first(32, '1');
    const std::string second(32, '2');
    const auto post = [this](const std::string& packageId, const std::string& eventIds) {
        httplib::Headers headers;
        if (!packageId.empty())
            headers.emplace("X-Norvex-Package-Id", packageId);
        if (!eventIds.empty())
            headers.emplace("X-Norvex-Event-Ids", eventIds);
        auto result = Client().Post(PackageTarget, headers, Package(), XmlType);
        EXPECT_TRUE(result);
        EXPECT_EQ(result ? result->status : 0, 200);
        return result ? result->get_header_value("X-Norvex-Package-Id") : std::string("no answer");
    };
    const struct
    {
        const char* name;
        std::string packageId;
        std::string eventIds;
        std::string echoed;
        qint64 events; // counted after it
    } cases[] = {
        {"first post", std::string(32, 'a'), first + "," + second, std::string(32, 'a'), 2},
        {"resent", std::string(32, 'a'), first + "," + second, std::string(32, 'a'), 2},
        {"one of them again in another package", std::string(32, 'b'), second + "," + std::string(32, '3'),
         std::string(32, 'b'), 3},
        {"ids for fewer events than it holds", std::string(32, 'c'), first, std::string(32, 'c'), 5},
        {"no ids of ours", "x\r\nInjected: 1", "ONE,TWO", "", 7},
        {"no ids at all", "", "", "", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.packageId, c.eventIds), c.echoed);
        StoreTotals totals;
        ASSERT_TRUE(m_store.ReadTotals(totals));
        EXPECT_EQ(totals.events, c.events);
        std::vector<StoredEvent> events;
        ASSERT_TRUE(m_store.ReadEvents(0, events));
        EXPECT_EQ(static_cast<qint64>(events.size()), c.events);
    }
    std::vector<NameCount> names;
    ASSERT_TRUE(m_store.ReadCountsByName(names));
    qint64 counted = 0;
    for (const NameCount& name : names)
        counted += name.count;
    EXPECT_EQ(counted, 9);
}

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

struct HostileBody
{
    const char* what;
    std::string (*request)(); // head and body, made only by the case that sends it
    int status;               // 0: the connection may also just be closed
};

void PrintTo(const HostileBody& body, std::ostream* out)
{
    *out << body.what;
}

constexpr std::size_t SmallLimit = 64 * 1024;

class CollectorServerBounds : public CollectorServerTest, public ::testing::WithParamInterface<HostileBody>
{
};

// However a body comes, no more than the limit of it is ever held, nothing is stored, and
// the server goes on serving.
TEST_P(CollectorServerBounds, RefusesBodiesOverTheLimitWithoutHoldingThem)
{
    CollectorConfig config;
    config.maxBodyBytes = SmallLimit;
    Start(config);
    {
        RawConnection connection(m_port);
        ASSERT_TRUE(connection.Connected());
        const std::string request = GetParam().request();
        std::thread writer([&connection, &request] { connection.Send(request); });
        const int status = connection.Status();
        writer.join();
        if (GetParam().status != 0)
            EXPECT_EQ(status, GetParam().status);
        else
            EXPECT_TRUE(status == 0 || status == 413) << status;
    }
    EXPECT_LE(m_server->LargestBodyHeld(), static_cast<qint64>(SmallLimit));
    EXPECT_EQ(Totals().packages, 0);

    auto accepted = Client().Post(PackageTarget, Package(), XmlType);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
}

std::string Large()
{
    return PaddedPackage(4 * 1024 * 1024);
}

std::string WithLength(const std::string& headers, const std::string& body)
{
    return PackageHead(headers + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// gzip of `total` spaces, made piece by piece.
std::string GzipOfSpaces(std::size_t total)
{
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    const std::string piece(1024 * 1024, ' ');
    std::string out;
    char buffer[64 * 1024];
    for (std::size_t at = 0; at < total; at += piece.size()) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
        const int flush = at + piece.size() >= total ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof(buffer);
            deflate(&stream, flush);
            out.append(buffer, sizeof(buffer) - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, CollectorServerBounds,
    ::testing::Values(
        HostileBody{"chunked", [] { return PackageHead("Transfer-Encoding: chunked\r\n") + Chunked(Large()); }, 413},
        HostileBody{"gzip", [] { return WithLength("Content-Encoding: gzip\r\n", Compressed(Large(), 31)); }, 413},
        HostileBody{"deflate", [] { return WithLength("Content-Encoding: deflate\r\n", Compressed(Large(), 15)); }, 413},
        HostileBody{"chunked gzip",
                    [] {
                        return PackageHead("Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n")
                               + Chunked(Compressed(Large(), 31));
                    },
                    413},
        // Past what is worth reading to drop: the connection is closed, before or after the 413.
        HostileBody{"gzip bomb", [] { return WithLength("Content-Encoding: gzip\r\n", GzipOfSpaces(96 * 1024 * 1024)); }, 0},
        HostileBody{"declared huge", [] { return PackageHead("Content-Length: 1099511627776\r\n"); }, 413},
        HostileBody{"unknown coding", [] { return WithLength("Content-Encoding: compress\r\n", "abcd"); }, 415},
        HostileBody{"chunked settings",
                    [] {
                        return std::string("POST ") + SettingsTarget
                               + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(Large());
                    },
                    411}),
    [](const ::testing::TestParamInfo<HostileBody>& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// A body within the limit is taken whatever its transfer or content coding.
TEST_F(CollectorServerTest, TakesCodedBodiesWithinTheLimit)
{
    Start();
    const std::string body = Package();
    for (const std::string& request :
         {PackageHead("Transfer-Encoding: chunked\r\n") + Chunked(body),
          PackageHead("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(Compressed(body, 31).size()) + "\r\n")
              + Compressed(body, 31)}) {
        RawConnection connection(m_port);
        ASSERT_TRUE(connection.Send(request));
        EXPECT_EQ(connection.Status(), 200);
    }
    EXPECT_EQ(Totals().packages, 2);
    EXPECT_EQ(Totals().events, 4);
}

// Connections beyond the workers and the queue are answered 503 with Retry-After at once,
// while those that hold the workers stay theirs.
TEST_F(CollectorServerTest, AConnectionBeyondTheBoundsIsAnswered503)
{
    CollectorConfig config;
    config.maxConnections = 2;
    config.maxQueued = 0;
    config.retryAfterSeconds = 7;
    Start(config);
    RawConnection first(m_port);
    RawConnection second(m_port);
    ASSERT_TRUE(first.Connected() && second.Connected());

    auto refused = Client().Post(PackageTarget, Package(), XmlType);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "7");
    EXPECT_EQ(m_server->OverloadAnswers(), 1);

    // The connections that held the workers are served.
    ASSERT_TRUE(first.Send(PackageHead("Content-Length: " + std::to_string(Package().size()) + "\r\n") + Package()));
    EXPECT_EQ(first.Status(), 200);
    EXPECT_EQ(Totals().packages, 1);
}

// A collector given the keys it takes answers 403 to every other key, at both endpoints,
// stores nothing of them (the settings request neither), keeps the connection for the next
// request, and counts the refusals per key once it is done.
TEST_F(CollectorServerTest, RefusesKeysItDoesNotAcceptAndCountsThem)
{
    CollectorConfig config;
    std::string error;
    ASSERT_TRUE(config.acceptedKeys.AddList("demo,other", error));
    Start(config);
    const std::string stranger = "?key=stranger&version=1.0.0.0&tracker=1.0.0.0";
    struct Case
    {
        std::string target;
        bool package;
        int status;
    };
    const Case cases[] = {
        {SettingsTarget, false, 200},
        {PackageTarget, true, 200},
        {"/get_settings.php" + stranger, false, 403},
        {"/index.php" + stranger + "&cur_time_local=2024-05-01T12:00:00", true, 403},
        {"/index.php?version=1.0.0.0", true, 403}, // no key at all
        {"/get_settings.php?key=Demo", false, 403},
    };
    {
        // One kept connection: the body of a refused package was read, not left for the next.
        httplib::Client client = Client();
        client.set_keep_alive(true);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.target);
            auto result = c.package ? client.Post(c.target, Package(), XmlType) : client.Post(c.target, "", XmlType);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, c.status);
            if (c.status == 403) {
                EXPECT_NE(result->body.find("is not accepted by this server"), std::string::npos) << result->body;
                EXPECT_TRUE(result->get_header_value("Retry-After").empty());
            }
        }
    }
    EXPECT_EQ(m_server->RefusedRequests(), 4);
    m_server->Stop();
    m_thread.join();
    m_server.reset();
    EXPECT_EQ(Totals().packages, 1);
    EXPECT_EQ(Totals().settingsRequests, 1);
    std::vector<RefusedKeyCount> refused;
    ASSERT_TRUE(m_store.ReadRefusals(refused));
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].productKey, QStringLiteral("stranger"));
    EXPECT_EQ(refused[0].settingsRequests, 1);
    EXPECT_EQ(refused[0].packages, 1);
    EXPECT_EQ(refused[1].productKey, QString());
    EXPECT_EQ(refused[1].packages, 1);
    EXPECT_EQ(refused[2].productKey, QStringLiteral("Demo"));
}

// The body of a refused key is read only to answer it: a slow upload of one holds its worker
// no longer than the request's deadline, as any other package does.
TEST_F(CollectorServerTest, ARefusedKeyUploadingSlowlyIsAnsweredAtTheDeadline)
{
    CollectorConfig config;
    std::string error;
    ASSERT_TRUE(config.acceptedKeys.AddList("demo", error));
    config.requestDeadline = std::chrono::milliseconds(300);
    Start(config);
    // At 50 bytes a second, sending all of it would take about half a minute.
    const std::string body = PaddedPackage(1500);
    RawConnection connection(m_port);
    ASSERT_TRUE(connection.Connected());
    ASSERT_TRUE(connection.Send("POST /index.php?key=stranger HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                + std::string(XmlType) + "\r\nContent-Length: " + std::to_string(body.size())
                                + "\r\n\r\n"));
    std::atomic<bool> answered{false};
    std::atomic<std::size_t> sent{0};
    std::thread trickle([&] {
        for (; sent < body.size() && !answered; ++sent) {
            if (!connection.Send(body.substr(sent, 1)))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const int status = connection.Status();
    answered = true;
    trickle.join();
    EXPECT_EQ(status, 403);
    EXPECT_LT(sent.load(), body.size());
    EXPECT_EQ(Totals().packages, 0);
}

// With a limit per client address, an address whose packages are all in progress is told
// 503 for the next one, and gets its place back when one ends.
TEST_F(CollectorServerTest, AnAddressBeyondItsLimitIsAnswered503)
{
    CollectorConfig config;
    config.maxPerAddress = 1;
    Start(config);
    // A package whose write waits for another connection's lock stays in progress.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_dir.filePath(QStringLiteral("db.sqlite")).toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int held = 0;
    std::thread holding([this, &held] {
        auto result = Client().Post(PackageTarget, Package(), XmlType);
        held = result ? result->status : 0;
    });
    ASSERT_TRUE(Eventually([this] { return m_server->Batches() == 1; }));

    auto refused = Client().Post(PackageTarget, Package(), XmlType);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_FALSE(refused->get_header_value("Retry-After").empty());
    EXPECT_NE(refused->body.find("has 1 package in progress; try again later"), std::string::npos) << refused->body;

    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    holding.join();
    EXPECT_EQ(held, 200);
    auto accepted = Client().Post(PackageTarget, Package(), XmlType);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(Totals().packages, 2);
}

// Under more senders than the server takes, every one is answered, 200 or 503, and every
// package answered 200 is stored, once.
TEST_F(CollectorServerTest, OverloadLosesNothingAcknowledged)
{
    CollectorConfig config;
    config.maxConnections = 3;
    config.maxQueued = 2;
    Start(config);
    std::atomic<int> stored{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> senders;
    // More senders than the 3 connections and 2 queued, yet well within what the server
    // answers 503 beyond them (4 shedding threads, 16 waiting for one): past that it closes
    // connections unanswered, and a sender's next connection can come before the server's
    // thread has let go of its last one, so a flood of exactly that size is not all answered.
    for (int t = 0; t < 12; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto client = Client();
                auto result = client.Post(PackageTarget, Package(), XmlType);
                if (!result || (result->status != 200 && result->status != 503))
                    ++unanswered;
                else if (result->status == 200)
                    ++stored;
                else
                    EXPECT_FALSE(result->get_header_value("Retry-After").empty());
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(Totals().packages, stored.load());
    EXPECT_EQ(Totals().events, 2 * stored.load());
}

// Senders uploading slowly hold a worker only until the request's deadline; the others are
// served meanwhile or told 503, never left without an answer.
TEST_F(CollectorServerTest, SlowClientsCannotStarveTheOthers)
{
    CollectorConfig config;
    config.maxConnections = 8;
    config.maxQueued = 8;
    config.requestDeadline = std::chrono::milliseconds(1500);
    Start(config);

    const std::string body = Package();
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<RawConnection>> slow;
    std::vector<std::thread> trickles;
    std::vector<int> slowStatus(15, -1);
    for (int i = 0; i < 15; ++i) {
        slow.push_back(std::make_unique<RawConnection>(m_port));
        RawConnection* connection = slow.back().get();
        trickles.emplace_back([connection, &body, &done, &status = slowStatus[static_cast<std::size_t>(i)]] {
            connection->Send(PackageHead("Content-Length: " + std::to_string(body.size()) + "\r\n"));
            // About 50 bytes a second: never done within the deadline.
            for (std::size_t at = 0; at < body.size() && !done; ++at) {
                if (!connection->Send(body.substr(at, 1)))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            connection->EndRequest();
            status = connection->Status();
        });
    }

    std::atomic<int> delivered{0};
    std::atomic<int> toldLater{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 20; ++t) {
        senders.emplace_back([&] {
            auto client = Client();
            auto result = client.Post(PackageTarget, body, XmlType);
            if (result && result->status == 200)
                ++delivered;
            else if (result && result->status == 503)
                ++toldLater;
            else
                ++unanswered;
        });
    }
    for (auto& sender : senders)
        sender.join();
    done = true;
    for (auto& trickle : trickles)
        trickle.join();

    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(delivered + toldLater, 20);
    // A slow sender that waited in the queue may find its body complete when it is served.
    int slowDelivered = 0;
    for (int status : slowStatus) {
        EXPECT_TRUE(status == 200 || status == 408 || status == 503 || status == 400 || status == 0) << status;
        slowDelivered += status == 200 ? 1 : 0;
    }
    EXPECT_EQ(Totals().packages, delivered + slowDelivered) << [&] { std::string t; for (int s : slowStatus) t += std::to_string(s) + " "; return t + " told later " + std::to_string(toldLater); }();
}

// A request head sent a byte at a time, as the first request of a connection or the next one
// on a kept connection, is cut at the head's deadline wherever the connection waits (served,
// or among those beyond the bounds, or beyond its address's connections), and a sender
// posting meanwhile is answered: 200, or 503 while the server has no room.
struct TrickledHeads
{
    const char* what;
    std::size_t maxConnections;
    std::size_t maxQueued;
    std::size_t connectionsPerAddress;
    int tricklers;
    bool afterAnAnswer;  // each trickled head follows a whole request answered 200
    const char* senderSource;
    bool senderMayBeToldLater;
    int lateHeads;
    int closedUnread;
};

void PrintTo(const TrickledHeads& heads, std::ostream* out)
{
    *out << heads.what;
}

class CollectorServerHeads : public CollectorServerTest, public ::testing::WithParamInterface<TrickledHeads>
{
};

TEST_P(CollectorServerHeads, AHeadNotWholeByItsDeadlineClosesItsConnection)
{
    const TrickledHeads& c = GetParam();
    CollectorConfig config;
    config.maxConnections = c.maxConnections;
    config.maxQueued = c.maxQueued;
    config.maxConnectionsPerAddress = c.connectionsPerAddress;
    config.headDeadline = std::chrono::milliseconds(500);
    Start(config);
    // At 20 bytes a second this head would take over half a minute.
    const std::string head = PackageHead("X-Padding: " + std::string(700, 'p') + "\r\nContent-Length: "
                                         + std::to_string(Package().size()) + "\r\n");
    const std::string whole = PackageHead("Content-Length: " + std::to_string(Package().size()) + "\r\n") + Package();

    struct Trickler
    {
        std::unique_ptr<RawConnection> connection;
        std::string firstAnswer;
        std::atomic<bool> started{false};
        std::size_t sent = 0;
        std::string answer = "unset";
    };
    std::vector<Trickler> tricklers(static_cast<std::size_t>(c.tricklers));
    std::vector<std::thread> threads;
    for (Trickler& trickler : tricklers) {
        trickler.connection = std::make_unique<RawConnection>(m_port);
        ASSERT_TRUE(trickler.connection->Connected());
        threads.emplace_back([&trickler, &head, &whole, &c] {
            RawConnection& connection = *trickler.connection;
            if (c.afterAnAnswer) {
                connection.Send(whole);
                trickler.firstAnswer = connection.Answer();
            }
            connection.Send(head.substr(0, 1));
            trickler.started = true;
            trickler.sent = 1 + connection.Trickle(head.substr(1), std::chrono::milliseconds(50));
            trickler.answer = connection.Answer();
        });
    }
    ASSERT_TRUE(Eventually([&] {
        return std::all_of(tricklers.begin(), tricklers.end(), [](const Trickler& t) { return t.started.load(); });
    }));

    RawConnection sender(m_port, c.senderSource);
    ASSERT_TRUE(sender.Connected());
    ASSERT_TRUE(sender.Send(whole));
    const int status = sender.Status();
    for (auto& thread : threads)
        thread.join();

    if (c.senderMayBeToldLater) {
        EXPECT_TRUE(status == 200 || status == 503) << status;
    } else {
        EXPECT_EQ(status, 200);
    }
    for (const Trickler& trickler : tricklers) {
        if (c.afterAnAnswer) {
            EXPECT_EQ(trickler.firstAnswer.rfind("HTTP/1.1 200", 0), 0u) << trickler.firstAnswer;
        }
        EXPECT_EQ(trickler.answer, "") << "closed unanswered";
        EXPECT_LT(trickler.sent, head.size());
    }
    EXPECT_TRUE(Eventually([&] { return m_server->LateHeads() == c.lateHeads; })) << m_server->LateHeads();
    EXPECT_EQ(m_server->ClosedUnread(), c.closedUnread);
    EXPECT_EQ(Totals().packages, (status == 200 ? 1 : 0) + (c.afterAnAnswer ? c.tricklers : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Trickles, CollectorServerHeads,
    ::testing::Values(
        // Two served, four among those beyond the bounds: the sender finds no room at first.
        TrickledHeads{"first_heads", 2, 0, 0, 6, false, nullptr, true, 6, 0},
        TrickledHeads{"heads_after_an_answer", 2, 0, 0, 2, true, nullptr, true, 2, 0},
        // Two of one address's connections are served until their deadline, the others are
        // closed at once; another address is served meanwhile.
        TrickledHeads{"beyond_the_address_connections", 8, 8, 2, 6, false, "127.0.0.2", false, 2, 4}),
    [](const ::testing::TestParamInfo<TrickledHeads>& info) { return std::string(info.param.what); });

// Over https the handshake is bounded as the head is, and a head trickled through a session
// is cut at its deadline while a sender is served.
TEST_F(CollectorServerTest, OverTlsASlowHandshakeOrHeadClosesItsConnection)
{
    Norvex::Testing::TestCertificates certificates;
    ASSERT_TRUE(certificates.IsValid()) << certificates.Error().toStdString();
    CollectorConfig config;
    config.tlsCertificate = certificates.Server().certificate.toStdString();
    config.tlsKey = certificates.Server().key.toStdString();
    config.headDeadline = std::chrono::milliseconds(500);
    std::vector<std::string> lines;
    std::mutex linesMutex;
    Start(config, nullptr, [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(line);
    });
    const std::string head = PackageHead("X-Padding: " + std::string(700, 'p') + "\r\n");

    // The start of a handshake record of 512 bytes, whose rest comes too slowly.
    const std::string hello = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\x01');
    RawConnection plain(m_port);
    ASSERT_TRUE(plain.Connected());
    std::size_t plainSent = 0;
    std::thread handshake([&] { plainSent = plain.Trickle(hello, std::chrono::milliseconds(50)); });

    // TLS 1.2, so that no session ticket arrives after the handshake to be taken for an answer.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    RawConnection secure(m_port);
    ASSERT_TRUE(secure.Connected());
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, secure.Descriptor());
    ASSERT_EQ(SSL_connect(tls), 1);
    std::size_t headSent = 0;
    std::thread trickle([&] { headSent = secure.Trickle(tls, head, std::chrono::milliseconds(50)); });

    httplib::SSLClient sender("127.0.0.1", m_port);
    sender.enable_server_certificate_verification(false);
    sender.set_read_timeout(10, 0);
    auto result = sender.Post(PackageTarget, Package(), XmlType);
    handshake.join();
    trickle.join();
    char answer[64];
    const int read = SSL_read(tls, answer, sizeof answer);
    SSL_free(tls);
    SSL_CTX_free(context);

    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_LE(read, 0) << "closed unanswered";
    EXPECT_LT(headSent, head.size());
    EXPECT_LT(plainSent, hello.size());
    // The server counts a connection just before it closes it.
    EXPECT_TRUE(Eventually([this] { return m_server->LateHeads() == 2; })) << [&] {
        std::lock_guard<std::mutex> lock(linesMutex);
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }();
    EXPECT_EQ(Totals().packages, 1);
}

// The head's deadline counts from its first byte: a kept connection idle for longer than it
// (within the keep-alive time) is still served, as senders' kept connections are.
TEST_F(CollectorServerTest, AKeptConnectionIdleLongerThanTheHeadDeadlineIsServed)
{
    CollectorConfig config;
    config.headDeadline = std::chrono::milliseconds(300);
    Start(config);
    const std::string whole = PackageHead("Content-Length: " + std::to_string(Package().size()) + "\r\n") + Package();
    RawConnection connection(m_port);
    ASSERT_TRUE(connection.Send(whole));
    EXPECT_EQ(connection.Status(), 200);
    EXPECT_FALSE(connection.ClosedWithin(std::chrono::milliseconds(900)));
    ASSERT_TRUE(connection.Send(whole));
    EXPECT_EQ(connection.Status(), 200);
    EXPECT_EQ(m_server->LateHeads(), 0);
}

// Packages that arrive while a write is under way are written together; when that write
// fails, every one of them is answered 503 and none is stored, so sending them again stores
// each once.
TEST_F(CollectorServerTest, AFailedGroupWriteAnswersEveryPackageOfIt503)
{
    CollectorConfig config;
    config.batchPackages = 4;
    Start(config);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_dir.filePath(QStringLiteral("db.sqlite")).toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.name = 'Boom'"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto post = [this](const std::string& name, int& status) {
        return std::thread([this, name, &status] {
            auto result = Client().Post(PackageTarget, Package(name), XmlType);
            status = result ? result->status : 0;
        });
    };

    // A write held up by another connection's lock lets the next packages gather.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    int first = 0;
    std::thread plug = post("First", first);
    ASSERT_TRUE(Eventually([this] { return m_server->Batches() == 1; }));
    std::vector<int> statuses(4, 0);
    std::vector<std::thread> senders;
    const std::vector<std::string> names{"A", "B", "Boom", "C"};
    for (std::size_t i = 0; i < names.size(); ++i)
        senders.push_back(post(names[i], statuses[i]));
    ASSERT_TRUE(Eventually([this] { return m_server->PackagesWaiting() == 4; }));
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    plug.join();
    for (auto& sender : senders)
        sender.join();

    EXPECT_EQ(first, 200);
    EXPECT_EQ(statuses, std::vector<int>(4, 503));
    EXPECT_EQ(m_server->Batches(), 2);
    EXPECT_EQ(Totals().packages, 1);
    EXPECT_EQ(Totals().events, 2);

    senders.clear();
    for (std::size_t i = 0; i < names.size(); ++i)
        senders.push_back(post(i == 2 ? "D" : names[i], statuses[i]));
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(statuses, std::vector<int>(4, 200));
    std::vector<NameCount> counts;
    ASSERT_TRUE(m_store.ReadCountsByName(counts));
    ASSERT_EQ(counts.size(), 6u);
    EXPECT_EQ(counts[0].name, QStringLiteral("AppStart"));
    EXPECT_EQ(counts[0].count, 5);
    for (std::size_t i = 1; i < counts.size(); ++i)
        EXPECT_EQ(counts[i].count, 1) << counts[i].name.toStdString();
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

// A request that declares neither a length nor chunks has no body (HTTP/1.1): it is answered
// at once, as a client that keeps its connection open expects, not refused once reading it
// timed out.
TEST_F(CollectorServerTest, ARequestWithoutALengthHasNoBody)
{
    CollectorConfig config;
    config.errorCode = 7;
    Start(config);
    const struct
    {
        std::string method;
        std::string target;
        int status;
        const char* body;
    } cases[] = {
        {"POST", SettingsTarget, 200, "error_code=7"},
        {"POST", PackageTarget, 400, nullptr},
        {"POST", "/api/names", 405, "the dashboard is read-only; it answers GET only\n"},
        {"DELETE", "/", 405, "the dashboard is read-only; it answers GET only\n"},
    };
    for (const auto& c : cases) {
        RawConnection connection(m_port);
        ASSERT_TRUE(connection.Connected());
        // The connection stays open for writing: the answer must not wait for its end.
        ASSERT_TRUE(connection.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string answer = connection.Answer();
        ASSERT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.target << ": " << answer;
        if (c.body) {
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.target;
        }
    }
    EXPECT_EQ(Totals().packages, 0);
}

TEST_F(CollectorServerTest, UnknownEndpointsAreNotFound)
{
    Start();
    auto result = Client().Get("/index.php");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_NE(result->body.find("POST /index.php"), std::string::npos);
    // A mistyped page names the dashboard too.
    auto page = Client().Get("/dashbord");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404);
    EXPECT_NE(page->body.find("GET / (its dashboard)"), std::string::npos) << page->body;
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

// A failed accept (the system short of memory or descriptors, a connection aborted before it
// was taken) ends the library's accept loop; the server says so, accepts again on the same
// socket, and loses no connection that was waiting in its backlog.
TEST_F(CollectorServerTest, KeepsAcceptingAfterAFailedAccept)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    Start(CollectorConfig(), nullptr, [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    const auto post = [this] {
        auto result = Client().Post(PackageTarget, Package(), XmlType);
        return result ? result->status : 0;
    };
    ASSERT_EQ(post(), 200); // serving, so the next accept is the library's
    for (int round = 1; round <= 3; ++round) {
        m_server->BreakAcceptForTesting();
        // The accept under way takes the first; the next accept fails; the others wait for
        // the loop to start again.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(post(), 200) << "round " << round << ", package " << i;
        ASSERT_TRUE(Eventually([&] { return m_server->AcceptFailures() == round; }));
    }
    EXPECT_EQ(Totals().packages, 10);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line == "accepting a connection failed (Invalid argument); still accepting connections";
    }));
}

// Paths and keys arrive decoded from anyone: no request can end a log line early, forge the
// next one or send a terminal an escape sequence.
TEST_F(CollectorServerTest, LogLinesCarryNoControlCharactersOfARequest)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    CollectorConfig config;
    Start(config, nullptr, [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    const std::string forged = "%0D%0APOST /index.php -> 200 stored%1B[2J%C2%9B31m%7F";
    const struct
    {
        std::string target;
        int status;
    } requests[] = {
        {"/index.php" + forged, 404},
        {"/index.php?key=demo" + forged + "&version=1", 200},
        {"/index.php?key=demo&version=1", 415}, // the coding is the client's text too
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        httplib::Headers headers;
        if (request.status == 415)
            headers.emplace("Content-Encoding", "x\x1b[2J");
        auto result = Client().Post(request.target, headers, Package(), XmlType);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, request.status);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) << line;
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    }
    EXPECT_NE(lines[1].find("key demo??POST /index.php -> 200 stored?[2J?31m?)"), std::string::npos) << lines[1];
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
