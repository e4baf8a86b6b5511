#include "collector/CollectorServer.h"

#include "collector/ConnectionPool.h"
#include "collector/GroupCommit.h"
#include "collector/HttpServer.h"
#include "collector/PackageParser.h"
#include "collector/PrintableText.h"
#include "collector/RefusalCounter.h"
#include "collector/StatisticsStore.h"

#include <httplib.h>

#include <QDateTime>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace Norvex::Collector {

namespace {

constexpr char SettingsPath[] = "/get_settings.php";
constexpr char PackagePath[] = "/index.php";
constexpr char PackageIdHeader[] = "X-Norvex-Package-Id";
constexpr char EventIdsHeader[] = "X-Norvex-Event-Ids";
constexpr char TextType[] = "text/plain; charset=utf-8";
constexpr char DashboardPaths[] = R"(/|/index\.html|/dashboard\.(js|css)|/vendor/chart\.js|/api/.*)";

QString NowUtc()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The settings request and the dashboard carry no body worth more than this.
constexpr std::size_t SmallBodyBytes = 64 * 1024;
// After a package body passed the limit, this much more is read and dropped, so that a
// sender that posts its whole body before it reads gets the 413 instead of a reset; beyond
// it the connection is closed.
constexpr std::size_t DrainBytes = 64 * 1024 * 1024;

void RaiseTo(std::atomic<qint64>& peak, qint64 value)
{
    qint64 seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// The body size a request declares; 0 when it declares none.
std::uint64_t DeclaredLength(const httplib::Request& request)
{
    const std::string text = request.get_header_value("Content-Length");
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

QString Param(const httplib::Request& request, const char* name)
{
    return QString::fromStdString(request.get_param_value(name));
}

bool IsListening(int socket)
{
    int listening = 0;
    socklen_t size = sizeof listening;
    return ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// Failed accepts in a row wait this long at most before the next.
constexpr std::chrono::milliseconds LongestAcceptPause{100};

} // namespace

CollectorServer::CollectorServer(StatisticsStore& store, CollectorConfig config, std::shared_ptr<FaultPolicy> faults)
    : m_store(store)
    , m_config(std::move(config))
    , m_faults(faults ? std::move(faults) : std::make_shared<FaultPolicy>())
    , m_addressLimit(m_config.maxPerAddress)
    // A connection beyond the bounds is a sender that posts at once or one that holds a
    // refusing thread: a second is plenty for the one and bounds the other.
    , m_server(std::make_unique<HttpServer>(HttpServer::Limits{
          m_config.headDeadline, std::min<std::chrono::milliseconds>(m_config.headDeadline, std::chrono::seconds(1)),
          m_config.maxConnectionsPerAddress, m_config.tlsCertificate, m_config.tlsKey}))
    , m_dashboard(store, m_config.dashboard)
{
    m_commit = std::make_unique<GroupCommit>(m_store, m_config.batchPackages, m_config.batchWait);
    m_refusals = std::make_unique<RefusalCounter>(m_store);
    m_server->new_task_queue = [this] { return new ConnectionPool::Lease(*m_pool.load()); };
    m_server->SetAdmission([this] {
        ConnectionPool* pool = m_pool;
        if (pool && pool->Dropping())
            return HttpServer::Admission::Close;
        if (pool && pool->Shedding())
            return HttpServer::Admission::Shed;
        return HttpServer::Admission::Serve;
    });
    m_server->SetLog([this](const std::string& line) {
        if (m_log)
            m_log(line);
    });
    // The package endpoint counts its body itself, after the transfer and content coding are
    // undone; the other endpoints refuse bodies in Screen(). The library's own check would
    // read a declared body over the limit whole before it answers.
    m_server->set_payload_max_length(std::numeric_limits<std::size_t>::max());
    m_server->set_keep_alive_max_count(1000);
    // A sender that goes silent in the middle of a request holds its worker no longer than
    // the request's deadline.
    const auto readTimeout = std::min<std::chrono::milliseconds>(m_config.requestDeadline, std::chrono::seconds(5));
    m_server->set_read_timeout(readTimeout.count() / 1000, (readTimeout.count() % 1000) * 1000);
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return Screen(request, response) ? httplib::Server::HandlerResponse::Handled
                                         : httplib::Server::HandlerResponse::Unhandled;
    });
    // The library's default also sets SO_REUSEPORT, which lets a second collector bind the
    // same port and silently take part of the traffic; a taken port must be an error.
    m_server->set_socket_options([this](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        m_listenSocket = socket; // the last one made is the one bound, if any
    });
    // Answers go out as headers and body in two writes; without this the body of every
    // answer on a kept connection waits for the client's delayed acknowledgement (~40 ms).
    m_server->set_tcp_nodelay(true);
    m_server->Post(SettingsPath, [this](const httplib::Request& request, httplib::Response& response) {
        HandleSettings(request, response);
    });
    m_server->Post(PackagePath, [this](const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& reader) {
        HandlePackage(request, response, reader);
    });
    const auto dashboard = [this](const httplib::Request& request, httplib::Response& response) {
        HandleDashboard(request, response);
    };
    // Other methods reach the dashboard's paths only to be told that it is read-only.
    m_server->Get(DashboardPaths, dashboard);
    m_server->Post(DashboardPaths, dashboard);
    m_server->Put(DashboardPaths, dashboard);
    m_server->Patch(DashboardPaths, dashboard);
    m_server->Delete(DashboardPaths, dashboard);
    // Errors the library answers itself (unknown path, body too large, broken request) get a
    // readable body and a log line; answers the handlers already explained are left alone.
    m_server->set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty() || response.content_length_ > 0)
                return httplib::Server::HandlerResponse::Unhandled;
            std::string text;
            switch (response.status) {
            case 404:
                text = "unknown endpoint; this server answers POST /get_settings.php and POST /index.php, and GET / (its "
                       "dashboard) and GET /api/...";
                break;
            case 413:
                text = "package too large: more than " + std::to_string(m_config.maxBodyBytes) + " bytes";
                break;
            default:
                text = "request refused (HTTP " + std::to_string(response.status) + ")";
                break;
            }
            Note(request, response.status, text);
            response.set_content(text + "\n", TextType);
            return httplib::Server::HandlerResponse::Handled;
        }));
}

CollectorServer::~CollectorServer()
{
    Stop();
    if (m_bound)
        ::close(m_listenSocket);
    // The counts gathered since the last write; no request is under way any more.
    QString error;
    if (!m_refusals->Flush(error) && m_log)
        m_log("cannot count the refused requests: " + error.toStdString());
}

qint64 CollectorServer::RefusedRequests() const
{
    return m_refusals->Refused();
}

bool CollectorServer::RefuseKey(Endpoint endpoint, const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader* reader, std::chrono::steady_clock::time_point deadline)
{
    const std::string key = request.get_param_value("key");
    if (m_config.acceptedKeys.Accepts(key))
        return false;
    QString error;
    if (!m_refusals->Count(endpoint, key, NowUtc(), error) && m_log)
        m_log("cannot count the refused requests: " + error.toStdString());
    // Read and dropped, so that a sender that posts its whole body before it reads gets the
    // answer instead of a reset; a body beyond the limit, or not complete by the request's
    // deadline, ends the connection.
    bool whole = true;
    if (reader) {
        std::size_t dropped = 0;
        whole = (*reader)([&dropped, &deadline, this](const char*, std::size_t size) {
            dropped += size;
            return dropped <= m_config.maxBodyBytes && std::chrono::steady_clock::now() <= deadline;
        });
    }
    // The key comes from anyone: shown short, and without what could break the log's lines.
    const std::string shown = PrintableText::Of(key.substr(0, 64), "\"");
    Refuse(request, response, 403,
           "product key \"" + shown + (key.size() > 64 ? "...\"" : "\"") + " is not accepted by this server", false,
           !whole);
    return true;
}

qint64 CollectorServer::LateHeads() const
{
    return m_server->LateHeads();
}

qint64 CollectorServer::ClosedUnread() const
{
    return m_server->ClosedUnread();
}

qint64 CollectorServer::Batches() const
{
    return m_commit->Batches();
}

std::size_t CollectorServer::PackagesWaiting() const
{
    return m_commit->Waiting();
}

void CollectorServer::Refuse(const httplib::Request& request, httplib::Response& response, int status,
                             const std::string& text, bool retryLater, bool close)
{
    response.status = status;
    if (retryLater)
        response.set_header("Retry-After", std::to_string(m_config.retryAfterSeconds));
    Note(request, status, text);
    if (!close) {
        response.set_content(text + "\n", TextType);
        return;
    }
    // The rest of an unread body must not be taken for the next request, and the library
    // keeps a connection open whatever the answer's headers say: an answer whose provider
    // fails once it has written the whole text makes it close the connection after sending.
    response.set_header("Connection", "close");
    auto body = std::make_shared<const std::string>(text + "\n");
    response.set_content_provider(body->size(), TextType,
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      sink.write(body->data() + offset, body->size() - offset);
                                      return false;
                                  });
}

bool CollectorServer::Screen(const httplib::Request& request, httplib::Response& response)
{
    ConnectionPool* pool = m_pool;
    if (pool && pool->Shedding()) {
        ++m_overloadAnswers;
        Refuse(request, response, 503,
               "overloaded: " + std::to_string(m_config.maxConnections) + " connections served and "
                   + std::to_string(m_config.maxQueued) + " waiting; try again later",
               true, true);
        return true;
    }
    // HTTP/1.1: a request that declares neither a length nor chunks has no body. The library
    // would read one until the connection ends instead, so a client that keeps it open (curl
    // -X POST, say) would be refused once the read timed out. The request is the library's own
    // object, handed here before its body is read.
    if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding"))
        const_cast<httplib::Request&>(request).headers.emplace("Content-Length", "0");
    if (request.path == PackagePath)
        return false;
    if (request.has_header("Transfer-Encoding")) {
        Refuse(request, response, 411, "a body of unknown length is taken only by POST /index.php", false, true);
        return true;
    }
    if (request.has_header("Content-Encoding")) {
        Refuse(request, response, 415, "a coded body is taken only by POST /index.php", false, true);
        return true;
    }
    if (DeclaredLength(request) > SmallBodyBytes) {
        Refuse(request, response, 413, "request body too large: more than " + std::to_string(SmallBodyBytes) + " bytes",
               false, true);
        return true;
    }
    return false;
}

void CollectorServer::SetRequestLog(std::function<void(const std::string&)> log)
{
    m_log = std::move(log);
}

// The handlers log their own outcome: the library may compress the body before a logger
// hook would see it.
void CollectorServer::Note(const httplib::Request& request, int status, const std::string& detail) const
{
    // The path arrives decoded and the detail may quote the query: either could carry a line
    // break or a terminal's escape sequence.
    if (m_log)
        m_log(PrintableText::Of(request.method + " " + request.path + " -> " + std::to_string(status) + " " + detail));
}

int CollectorServer::Bind()
{
    if (!m_server->is_valid()) {
        m_lastError = QStringLiteral("cannot use the TLS certificate %1 with the key %2")
                          .arg(QString::fromStdString(m_config.tlsCertificate), QString::fromStdString(m_config.tlsKey));
        return -1;
    }
    int port = -1;
    errno = 0;
    if (m_config.port == 0) {
        port = m_server->bind_to_any_port(m_config.bindAddress);
    } else if (m_server->bind_to_port(m_config.bindAddress, m_config.port)) {
        port = m_config.port;
    }
    if (port <= 0) {
        const int error = errno;
        m_listenSocket = -1; // the library closed what it made
        m_lastError = QStringLiteral("cannot listen on %1:%2%3")
                          .arg(QString::fromStdString(m_config.bindAddress))
                          .arg(m_config.port)
                          .arg(error ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) : QString());
        return -1;
    }
    // The library listens with a backlog of 5: connections beyond it are dropped by the
    // system and retried a second later, which many senders connecting at once would all pay.
    // Listening again only widens the backlog.
    ::listen(m_listenSocket, SOMAXCONN);
    m_bound = true;
    return port;
}

bool CollectorServer::Run()
{
    if (!m_bound) {
        m_lastError = QStringLiteral("the server is not bound to a port");
        return false;
    }
    // One pool for every run of the library's accept loop, so that starting it again after a
    // failed accept waits for no connection being served.
    ConnectionPool pool(m_config.maxConnections, m_config.maxQueued);
    m_pool = &pool;
    // The library's accept loop ends at any failed accept but a full descriptor table or an
    // interruption, closing its descriptor; it is then started again on a new duplicate of
    // our socket, which has kept the port and the connections waiting in its backlog.
    std::atomic<socket_t>& librarySocket = m_server->ListeningSocket();
    bool ok = true;
    while (!m_stopping) {
        const int socket = ::fcntl(m_listenSocket, F_DUPFD_CLOEXEC, 0);
        int error = errno;
        if (socket >= 0) {
            librarySocket = socket;
            errno = 0;
            // It returns when an accept failed, having closed `socket`, errno still telling why.
            m_server->listen_after_bind();
            error = errno;
        }
        if (m_stopping)
            break;
        if (!IsListening(m_listenSocket)) {
            m_lastError = QStringLiteral("the server stopped accepting connections: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(error)));
            ok = false;
            break;
        }
        AcceptFailed(error);
    }
    // Connections being served end after their current request.
    librarySocket = INVALID_SOCKET;
    pool.shutdown();
    m_pool = nullptr;
    return ok;
}

void CollectorServer::AcceptFailed(int error)
{
    ++m_acceptFailures;
    ++m_unloggedFailures;
    const auto now = std::chrono::steady_clock::now();
    // A failure now and then costs nothing; failures in a row pause longer each time.
    m_acceptPause = now - m_lastFailure > std::chrono::seconds(1)
                        ? std::chrono::milliseconds(0)
                        : std::clamp(m_acceptPause * 2, std::chrono::milliseconds(1), LongestAcceptPause);
    m_lastFailure = now;
    if (m_log && now - m_lastFailureLine >= std::chrono::seconds(1)) {
        m_log("accepting a connection failed" + (m_unloggedFailures > 1 ? " " + std::to_string(m_unloggedFailures) + " times" : std::string())
              + " (" + std::strerror(error) + "); still accepting connections");
        m_unloggedFailures = 0;
        m_lastFailureLine = now;
    }
    if (m_acceptPause.count() > 0) {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        m_stopSignal.wait_for(lock, m_acceptPause, [this] { return m_stopping.load(); });
    }
}

void CollectorServer::BreakAcceptForTesting()
{
    // The library's descriptor now names a socket that does not listen: the accept under way
    // still takes its connection, the next one fails.
    const int library = m_server->ListeningSocket();
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (library >= 0 && library != m_listenSocket && other >= 0)
        ::dup3(other, library, O_CLOEXEC);
    if (other >= 0)
        ::close(other);
}

void CollectorServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    // Every accept on the socket fails from now on, also one the library's loop has not
    // reached yet, so a stop is never lost; the descriptor itself stays ours until the end.
    if (m_bound)
        ::shutdown(m_listenSocket, SHUT_RDWR);
}

bool CollectorServer::ApplyFault(Endpoint endpoint, const httplib::Request& request, httplib::Response& response,
                                 bool* stray)
{
    const FaultDecision decision = m_faults->Decide(endpoint);
    if (stray)
        *stray = decision.strayAnswer;
    if (decision.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        m_stopSignal.wait_for(lock, decision.delay, [this] { return m_stopping.load(); });
    }
    switch (decision.action) {
    case FaultDecision::Action::Answer:
        return false;
    case FaultDecision::Action::ServerError:
        response.status = 500;
        response.set_content("injected fault: server error\n", TextType);
        Note(request, 500, "injected fault: server error");
        return true;
    case FaultDecision::Action::Busy:
        Refuse(request, response, 503, "injected fault: busy, try again later", true, false);
        return true;
    case FaultDecision::Action::DropConnection:
        // A provider that fails after the headers makes the library close the connection,
        // which the client sees as a reply cut short.
        response.set_content_provider(
            64, TextType, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        Note(request, 200, "injected fault: connection dropped before the body");
        return true;
    }
    return false;
}

void CollectorServer::HandleDashboard(const httplib::Request& request, httplib::Response& response)
{
    const DashboardAnswer answer =
        m_dashboard.Answer(request.method, request.path, request.params, request.get_header_value("Authorization"));
    response.status = answer.status;
    for (const auto& header : answer.headers)
        response.set_header(header.first, header.second);
    response.set_content(answer.body, answer.contentType);
    // The page asks every few seconds; only what went wrong is worth a line.
    if (answer.status != 200)
        Note(request, answer.status, answer.body.substr(0, answer.body.find('\n')));
}

void CollectorServer::HandleSettings(const httplib::Request& request, httplib::Response& response)
{
    if (RefuseKey(Endpoint::Settings, request, response, nullptr, {}))
        return;
    if (ApplyFault(Endpoint::Settings, request, response))
        return;
    SettingsRequestRecord record{NowUtc(), Param(request, "key"), Param(request, "version"),
                                 Param(request, "tracker"), m_config.errorCode};
    // The answer does not depend on the record, so a full disk must not block the senders.
    if (!m_store.StoreSettingsRequest(record) && m_log)
        m_log("cannot record a settings request: " + m_store.LastError().toStdString());
    const std::string answer = "error_code=" + std::to_string(m_config.errorCode);
    response.set_content(answer, TextType);
    Note(request, 200, answer);
}

void CollectorServer::HandlePackage(const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader)
{
    const auto deadline = std::chrono::steady_clock::now() + m_config.requestDeadline;
    const AddressLimit::Place place(m_addressLimit, request.remote_addr);
    if (!place.Taken()) {
        ++m_overloadAnswers;
        Refuse(request, response, 503,
               "overloaded: " + request.remote_addr + " has " + std::to_string(m_addressLimit.PerAddress())
                   + (m_addressLimit.PerAddress() == 1 ? " package" : " packages") + " in progress; try again later",
               true, true);
        return;
    }
    if (RefuseKey(Endpoint::Package, request, response, &reader, deadline))
        return;
    const std::size_t limit = m_config.maxBodyBytes;
    const std::string tooLargeText = "package too large: more than " + std::to_string(limit) + " bytes";
    const std::uint64_t declared = DeclaredLength(request);
    // A declared body too long even to drop is refused unread.
    if (declared > limit && declared - limit > DrainBytes) {
        Refuse(request, response, 413, tooLargeText, false, true);
        return;
    }

    const std::string coding = request.get_header_value("Content-Encoding");
    if (!coding.empty() && coding != "gzip" && coding != "deflate" && coding != "br" && coding != "identity") {
        Refuse(request, response, 415, "unknown content encoding " + coding, false, true);
        return;
    }

    // The body arrives decoded (chunks joined, gzip or deflate inflated) piece by piece; no
    // more than the limit is ever held, whatever the request declared.
    std::string body;
    body.reserve(std::min<std::size_t>(declared, limit));
    bool tooLarge = declared > limit;
    bool late = false;
    std::size_t dropped = 0;
    const bool complete = reader([&](const char* data, std::size_t size) {
        if (std::chrono::steady_clock::now() > deadline) {
            late = true;
            return false;
        }
        if (!tooLarge && body.size() + size > limit) {
            tooLarge = true;
            dropped = body.size();
            std::string().swap(body);
        }
        if (tooLarge) {
            dropped += size;
            return dropped - std::min(dropped, limit) <= DrainBytes;
        }
        body.append(data, size);
        return true;
    });
    RaiseTo(m_largestBody, static_cast<qint64>(body.size()));
    if (late) {
        Refuse(request, response, 408,
               "request not complete within " + std::to_string(m_config.requestDeadline.count()) + " ms", false, true);
        return;
    }
    if (tooLarge) {
        Refuse(request, response, 413, tooLargeText, false, !complete);
        return;
    }
    if (!complete) {
        Refuse(request, response, 400, "the body could not be read", false, true);
        return;
    }

    bool stray = false;
    if (ApplyFault(Endpoint::Package, request, response, &stray))
        return;

    // The sender's package id goes back with every answer to it, so that the sender can tell
    // an answer to this package from a stray one; a malformed id is not echoed.
    const std::string packageId = request.get_header_value(PackageIdHeader);
    if (PackageParser::IsId(packageId))
        response.set_header(PackageIdHeader, packageId);

    // From here the package is on its way to a write, which may wait for it.
    GroupCommit::Arrival arrival(*m_commit);
    PackageParser parser;
    if (!parser.Parse(QByteArray::fromRawData(body.data(), static_cast<int>(body.size())))) {
        const std::string text = "malformed package: " + parser.Error().toStdString();
        response.status = 400;
        response.set_content(text + "\n", TextType);
        Note(request, 400, text);
        return;
    }

    const PackageReceipt receipt{NowUtc(),
                                 Param(request, "key"),
                                 Param(request, "version"),
                                 Param(request, "tracker"),
                                 Param(request, "cur_time_local"),
                                 static_cast<qint64>(body.size())};
    parser.TakeEventIds(request.get_header_value(EventIdsHeader));
    QString error;
    const qint64 id = m_commit->Store(receipt, parser.Result(), error, &arrival);
    if (id < 0) {
        // The sender keeps its documents on any failure status and tries again later; the store
        // being unavailable is the server's state, not the package's fault.
        Refuse(request, response, 503, "cannot store the package: " + error.toStdString(), true, false);
        return;
    }
    const auto events = static_cast<qint64>(parser.Result().events.size());
    ++m_storedPackages;
    m_storedEvents += events;
    const std::string text = "stored package " + std::to_string(id) + " with " + std::to_string(events) + (events == 1 ? " event (" : " events (")
                             + std::to_string(body.size()) + " bytes, key "
                             + receipt.productKey.toStdString() + ")";
    if (stray) {
        // The answer, then the same thread waits a moment (so that the sender has posted its
        // next package on this connection) and writes a second answer nobody asked for.
        auto content = std::make_shared<std::string>(text + "\n");
        response.set_content_provider(content->size(), TextType,
                                      [this, content](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          if (!sink.write(content->data(), content->size()))
                                              return false;
                                          {
                                              std::unique_lock<std::mutex> lock(m_stopMutex);
                                              m_stopSignal.wait_for(lock, std::chrono::milliseconds(100),
                                                                    [this] { return m_stopping.load(); });
                                          }
                                          static const char Stray[] =
                                              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n";
                                          sink.write(Stray, sizeof Stray - 1);
                                          return true;
                                      });
        Note(request, 200, text + "; injected fault: a second answer follows");
        return;
    }
    response.set_content(text + "\n", TextType);
    Note(request, 200, text);
}

} // namespace Norvex::Collector
