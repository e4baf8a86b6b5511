#pragma once

#include "collector/AcceptedKeys.h"
#include "collector/AddressLimit.h"
#include "collector/Dashboard.h"
#include "collector/FaultPolicy.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
} // namespace httplib

namespace Norvex::Collector {

class ConnectionPool;
class GroupCommit;
class HttpServer;
class RefusalCounter;
class StatisticsStore;

struct CollectorConfig
{
    std::string bindAddress = "127.0.0.1";
    int port = 8787;                           // 0 lets the system pick a free port
    int errorCode = 0;                         // what the settings endpoint answers
    std::size_t maxBodyBytes = 8 * 1024 * 1024; // larger package bodies get 413, however they come
    // Connections served at once, and accepted ones that may wait for a worker; a connection
    // beyond both is answered 503 with Retry-After at once.
    std::size_t maxConnections = 256;
    std::size_t maxQueued = 256;
    int retryAfterSeconds = 10;                // what a 503 asks the sender to wait
    // The product keys taken; requests of others are answered 403 and only counted. Every
    // key without a list.
    AcceptedKeys acceptedKeys;
    // Package requests one client address may have in progress at once; 0 for no limit.
    std::size_t maxPerAddress = 0;
    // Connections one client address may have open at once; 0 for no limit. One more is
    // closed unread.
    std::size_t maxConnectionsPerAddress = 0;
    // Every request head, the first on a connection and each later one, must be whole this
    // long after its first byte, or the connection is closed unanswered; a connection beyond
    // the bounds gets at most this (and at most a second) from the moment it is taken up.
    std::chrono::milliseconds headDeadline{5000};
    // A package request whose body is not complete this long after its head arrived gets 408,
    // so slow uploads cannot hold the workers.
    std::chrono::milliseconds requestDeadline{10000};
    // Group commit: at most this many packages in one write, and the longest a package waits
    // for others to join its write while another write is under way.
    std::size_t batchPackages = 256;
    std::chrono::microseconds batchWait{2000};
    // PEM certificate (chain) and key files: with both, the server speaks https only.
    std::string tlsCertificate;
    std::string tlsKey;
    DashboardConfig dashboard;                 // the web page and its API
};

// The statistics server's two endpoints over HTTP or HTTPS: "/get_settings.php" answers the
// configured error code, "/index.php" stores each well-formed package in the event store.
// Beside them it serves the read-only dashboard: the page at "/" and its API under "/api/".
class CollectorServer
{
public:
    CollectorServer(StatisticsStore& store, CollectorConfig config, std::shared_ptr<FaultPolicy> faults = nullptr);
    ~CollectorServer();
    CollectorServer(const CollectorServer&) = delete;
    CollectorServer& operator=(const CollectorServer&) = delete;

    // Opens the listening socket; returns the bound port, or -1 with LastError() set.
    int Bind();
    // Serves on the bound socket until Stop(); false when it could not serve at all. An
    // accept that fails (the system short of memory or descriptors, a connection aborted
    // before it was taken) is logged and serving goes on.
    bool Run();
    // Ends Run() from any thread; requests in progress are finished first.
    void Stop();

    QString LastError() const { return m_lastError; }
    // Receives one line per answered request, from the server's worker threads.
    void SetRequestLog(std::function<void(const std::string&)> log);

    qint64 StoredPackages() const { return m_storedPackages; }
    qint64 StoredEvents() const { return m_storedEvents; }
    // The most body bytes any one request held in memory at once.
    qint64 LargestBodyHeld() const { return m_largestBody; }
    // Requests answered 403 because their product key is not accepted.
    qint64 RefusedRequests() const;
    // Requests answered 503 because the server had no room for their connection.
    qint64 OverloadAnswers() const { return m_overloadAnswers; }
    // The writes group commit made, and the packages waiting for one.
    qint64 Batches() const;
    std::size_t PackagesWaiting() const;
    // Accepts that failed while serving.
    qint64 AcceptFailures() const { return m_acceptFailures; }
    // Connections closed because a request head was not whole by its deadline.
    qint64 LateHeads() const;
    // Connections closed unread: beyond every queue, or beyond their address's connections.
    qint64 ClosedUnread() const;

    // For tests: the next accept of the library's loop fails, as it would when the system is
    // short of resources; the socket itself keeps listening.
    void BreakAcceptForTesting();

private:
    void HandleSettings(const httplib::Request& request, httplib::Response& response);
    void HandlePackage(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& reader);
    // Answers what must not reach a handler: requests of shed connections, and bodies the
    // other endpoints have no use for. True when it answered.
    bool Screen(const httplib::Request& request, httplib::Response& response);
    void Refuse(const httplib::Request& request, httplib::Response& response, int status, const std::string& text,
                bool retryLater, bool close);
    // Answers 403 to a request whose product key is not accepted, after reading and dropping
    // its body (within the body limit and until `deadline`), and counts it. True when it
    // answered.
    bool RefuseKey(Endpoint endpoint, const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader* reader, std::chrono::steady_clock::time_point deadline);
    void HandleDashboard(const httplib::Request& request, httplib::Response& response);
    // True when a fault took the place of the normal answer.
    // True when the fault answered the request; `stray` when the answer is to be followed
    // by an unsolicited one.
    bool ApplyFault(Endpoint endpoint, const httplib::Request& request, httplib::Response& response,
                    bool* stray = nullptr);
    void Note(const httplib::Request& request, int status, const std::string& detail) const;
    // Logs an accept that failed (repeats at most once a second) and waits a moment when
    // they come in a row, so that a lasting shortage does not spin.
    void AcceptFailed(int error);

    StatisticsStore& m_store;
    const CollectorConfig m_config;
    std::shared_ptr<FaultPolicy> m_faults;
    std::unique_ptr<GroupCommit> m_commit;
    std::unique_ptr<RefusalCounter> m_refusals;
    AddressLimit m_addressLimit;
    std::atomic<ConnectionPool*> m_pool{nullptr}; // Run()'s, while it serves
    std::unique_ptr<HttpServer> m_server;
    Dashboard m_dashboard;
    std::function<void(const std::string&)> m_log;
    QString m_lastError;
    bool m_bound = false;
    int m_listenSocket = -1; // ours; the library's accept loop works on a duplicate of it

    std::atomic<bool> m_stopping{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;

    std::atomic<qint64> m_storedPackages{0};
    std::atomic<qint64> m_storedEvents{0};
    std::atomic<qint64> m_largestBody{0};
    std::atomic<qint64> m_overloadAnswers{0};
    std::atomic<qint64> m_acceptFailures{0};
    // Failed accepts since the last line about them, and when that line was written.
    qint64 m_unloggedFailures = 0;
    std::chrono::steady_clock::time_point m_lastFailureLine;
    std::chrono::steady_clock::time_point m_lastFailure;
    std::chrono::milliseconds m_acceptPause{0};
};

} // namespace Norvex::Collector
