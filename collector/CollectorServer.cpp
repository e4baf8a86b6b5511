#include "collector/CollectorServer.h"

#include "collector/StatisticsStore.h"
#include "collector/PackageParser.h"

#include <httplib.h>

#include <QDateTime>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace Norvex::Collector {

namespace {

constexpr char SettingsPath[] = "/get_settings.php";
constexpr char PackagePath[] = "/index.php";
constexpr char TextType[] = "text/plain; charset=utf-8";
constexpr char DashboardPaths[] = R"(/|/index\.html|/dashboard\.(js|css)|/vendor/chart\.js|/api/.*)";

QString NowUtc()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString Param(const httplib::Request& request, const char* name)
{
    return QString::fromStdString(request.get_param_value(name));
}

} // namespace

CollectorServer::CollectorServer(StatisticsStore& store, CollectorConfig config, std::shared_ptr<FaultPolicy> faults)
    : m_store(store)
    , m_config(std::move(config))
    , m_faults(faults ? std::move(faults) : std::make_shared<FaultPolicy>())
    , m_server(m_config.tlsCertificate.empty()
                   ? std::make_unique<httplib::Server>()
                   : std::make_unique<httplib::SSLServer>(m_config.tlsCertificate.c_str(), m_config.tlsKey.c_str()))
    , m_dashboard(store, m_config.dashboard)
{
    m_server->set_payload_max_length(m_config.maxBodyBytes);
    // The library's default also sets SO_REUSEPORT, which lets a second collector bind the
    // same port and silently take part of the traffic; a taken port must be an error.
    m_server->set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Answers go out as headers and body in two writes; without this the body of every
    // answer on a kept connection waits for the client's delayed acknowledgement (~40 ms).
    m_server->set_tcp_nodelay(true);
    m_server->Post(SettingsPath, [this](const httplib::Request& request, httplib::Response& response) {
        HandleSettings(request, response);
    });
    m_server->Post(PackagePath, [this](const httplib::Request& request, httplib::Response& response) {
        HandlePackage(request, response);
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
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            std::string text;
            switch (response.status) {
            case 404:
                text = "unknown endpoint; this server answers POST /get_settings.php and POST /index.php";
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
}

void CollectorServer::SetRequestLog(std::function<void(const std::string&)> log)
{
    m_log = std::move(log);
}

// The handlers log their own outcome: the library may compress the body before a logger
// hook would see it.
void CollectorServer::Note(const httplib::Request& request, int status, const std::string& detail) const
{
    if (m_log)
        m_log(request.method + " " + request.path + " -> " + std::to_string(status) + " " + detail);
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
        m_lastError = QStringLiteral("cannot listen on %1:%2%3")
                          .arg(QString::fromStdString(m_config.bindAddress))
                          .arg(m_config.port)
                          .arg(error ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) : QString());
        return -1;
    }
    m_bound = true;
    return port;
}

bool CollectorServer::Run()
{
    if (!m_bound) {
        m_lastError = QStringLiteral("the server is not bound to a port");
        return false;
    }
    m_inRun = true;
    bool ok = true;
    if (!m_stopping)
        ok = m_server->listen_after_bind();
    m_inRun = false;
    if (!ok && !m_stopping)
        m_lastError = QStringLiteral("the server stopped accepting connections");
    return ok || m_stopping;
}

void CollectorServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopSignal.notify_all();
    // Run() may not have reached the library's accept loop yet; stopping before that point
    // would be lost and leave Run() serving for ever.
    while (m_inRun && !m_server->is_running())
        std::this_thread::yield();
    m_server->stop();
}

bool CollectorServer::ApplyFault(Endpoint endpoint, const httplib::Request& request, httplib::Response& response)
{
    const FaultDecision decision = m_faults->Decide(endpoint);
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

void CollectorServer::HandlePackage(const httplib::Request& request, httplib::Response& response)
{
    if (ApplyFault(Endpoint::Package, request, response))
        return;
    if (request.body.size() > m_config.maxBodyBytes) {
        const std::string text = "package too large: more than " + std::to_string(m_config.maxBodyBytes) + " bytes";
        response.status = 413;
        response.set_content(text + "\n", TextType);
        Note(request, 413, text);
        return;
    }

    PackageParser parser;
    if (!parser.Parse(QByteArray::fromRawData(request.body.data(), static_cast<int>(request.body.size())))) {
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
                                 static_cast<qint64>(request.body.size())};
    const qint64 id = m_store.StorePackage(receipt, parser.Result());
    if (id < 0) {
        // The sender keeps its documents on any failure status and tries again later; the store
        // being unavailable is the server's state, not the package's fault.
        const std::string text = "cannot store the package: " + m_store.LastError().toStdString();
        response.status = 503;
        response.set_content(text + "\n", TextType);
        Note(request, 503, text);
        return;
    }
    const auto events = static_cast<qint64>(parser.Result().events.size());
    ++m_storedPackages;
    m_storedEvents += events;
    const std::string text = "stored package " + std::to_string(id) + " with " + std::to_string(events) + " events ("
                             + std::to_string(request.body.size()) + " bytes, key "
                             + receipt.productKey.toStdString() + ")";
    response.set_content(text + "\n", TextType);
    Note(request, 200, text);
}

} // namespace Norvex::Collector
