/*
 * Runs a private clickhouse-server process for a test and talks to it over HTTP on loopback. Start
 * writes users.xml and config.xml into the given folder, launches the program on them and polls
 * the HTTP port until the answer shows that this process is the one listening. Query then uses the
 * ports Start remembered, while Stop and Kill end the process, and the data stays in the folder
 * for a later Start on it. Failures of Start and Query leave their text in m_error.
 */
#include "ClickHouseServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QThread>
#include <QUrl>

#include <httplib.h>

#include <memory>

namespace {

constexpr int StartDeadlineMs = 60000;
constexpr int StopDeadlineMs = 30000;

bool WriteFile(const QString& path, const QString& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

} // namespace

ClickHouseServer::Ports ClickHouseServer::FreePorts()
{
    return FreePorts(1).front();
}

std::vector<ClickHouseServer::Ports> ClickHouseServer::FreePorts(int servers)
{
    // All are held at once, so they differ from each other.
    std::vector<std::unique_ptr<QTcpServer>> holders;
    std::vector<Ports> ports(static_cast<std::size_t>(servers));
    for (Ports& server : ports) {
        for (int* port : {&server.http, &server.tcp, &server.interserver}) {
            holders.push_back(std::make_unique<QTcpServer>());
            // Port 0 has the system pick a free port, which the listener keeps until the function
            // returns and holders is destroyed. From then on another process may take it, so a
            // caller should be ready to ask again.
            holders.back()->listen(QHostAddress::LocalHost, 0);
            *port = holders.back()->serverPort();
        }
    }
    return ports;
}

ClickHouseServer::~ClickHouseServer()
{
    Stop();
}

bool ClickHouseServer::Start(const QString& program, const QString& folder, Ports ports, const std::vector<int>& shards)
{
    m_ports = ports;
    m_folder = folder;
    QDir().mkpath(folder);
    QString cluster;
    // With shards {9001, 9002} the cluster gets two shards of one replica each; an empty list
    // leaves %5 empty and the configuration without remote_servers.
    if (!shards.empty()) {
        cluster = QStringLiteral("<remote_servers><norvex>");
        for (int shard : shards)
            cluster += QStringLiteral("<shard><replica><host>127.0.0.1</host><port>%1</port></replica></shard>").arg(shard);
        cluster += QStringLiteral("</norvex></remote_servers>");
    }
    const QString users = QStringLiteral(
        "<yandex><profiles><default><max_memory_usage>2000000000</max_memory_usage></default></profiles>"
        "<users><default><password></password><networks><ip>127.0.0.1</ip><ip>::1</ip></networks>"
        "<profile>default</profile><quota>default</quota></default></users>"
        "<quotas><default></default></quotas></yandex>\n");
    // The macro norvex_folder holds the folder, and the readiness check below reads it back to
    // tell this server from another.
    const QString config = QStringLiteral(
                               "<yandex>"
                               "<logger><level>warning</level><log>%1/server.log</log><errorlog>%1/error.log</errorlog>"
                               "<console>0</console></logger>"
                               "<listen_host>127.0.0.1</listen_host>"
                               "<http_port>%2</http_port><tcp_port>%3</tcp_port>"
                               "<interserver_http_port>%4</interserver_http_port>"
                               "<path>%1/data/</path><tmp_path>%1/tmp/</tmp_path>"
                               "<user_files_path>%1/user_files/</user_files_path>"
                               "<format_schema_path>%1/format_schemas/</format_schema_path>"
                               "<users_config>%1/users.xml</users_config>"
                               "<default_profile>default</default_profile><default_database>default</default_database>"
                               "<mark_cache_size>104857600</mark_cache_size>"
                               "<uncompressed_cache_size>104857600</uncompressed_cache_size>"
                               "<macros><norvex_folder>%1</norvex_folder></macros>"
                               "%5</yandex>\n")
                               .arg(folder)
                               .arg(ports.http)
                               .arg(ports.tcp)
                               .arg(ports.interserver)
                               .arg(cluster);
    if (!WriteFile(folder + QStringLiteral("/users.xml"), users)
        || !WriteFile(folder + QStringLiteral("/config.xml"), config)) {
        m_error = QStringLiteral("cannot write the configuration into %1").arg(folder);
        return false;
    }
    // The output goes to a file rather than a pipe, so nobody has to read it while the server
    // runs.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(folder + QStringLiteral("/console.log"));
    m_process.start(program, {QStringLiteral("--config-file=") + folder + QStringLiteral("/config.xml")});
    if (!m_process.waitForStarted(StartDeadlineMs)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString());
        return false;
    }
    // Ready once it answers on its HTTP port as this server: another test's server may have
    // taken that port (as its interserver port, say) meanwhile, and answer a ping too. Ours
    // may also end at once, on a port taken.
    const std::string whose = "SELECT substitution FROM system.macros WHERE macro = 'norvex_folder'";
    const std::string expected = folder.toStdString() + "\n";
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + StartDeadlineMs;
    while (QDateTime::currentMSecsSinceEpoch() < deadline) {
        httplib::Client client("127.0.0.1", ports.http);
        // A connection attempt gives up after one second, so the deadline and the process's end
        // are looked at again soon.
        client.set_connection_timeout(1, 0);
        auto answer = client.Post("/", whose, "text/plain");
        if (answer && answer->status == 200 && answer->body == expected)
            return true;
        // The wait of at most 50 ms is also the pause between two attempts; it returns true once
        // the process has ended, and the last 2000 bytes of error.log then say why.
        if (m_process.waitForFinished(50)) {
            QFile log(folder + QStringLiteral("/error.log"));
            log.open(QIODevice::ReadOnly);
            m_error = QStringLiteral("clickhouse-server ended at start: ") + QString::fromUtf8(log.readAll().right(2000));
            return false;
        }
    }
    m_error = QStringLiteral("clickhouse-server did not answer in time");
    return false;
}

void ClickHouseServer::Stop()
{
    // Makes a second Stop, or the destructor after one, do nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // terminate() asks for an orderly end (SIGTERM); a server still running after 30 s is killed.
    if (!m_process.waitForFinished(StopDeadlineMs)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void ClickHouseServer::Kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(StopDeadlineMs);
}

bool ClickHouseServer::Query(const QString& statement, QByteArray& answer)
{
    httplib::Client client("127.0.0.1", m_ports.http);
    client.set_read_timeout(30, 0);
    // The setting has 64-bit integers written in JSON as bare numbers instead of quoted strings.
    auto result = client.Post("/?output_format_json_quote_64bit_integers=0", statement.toStdString(), "text/plain");
    // No result means no HTTP answer came at all; with another status than 200 the body is
    // ClickHouse's own error text, which becomes Error().
    if (!result || result->status != 200) {
        m_error = result ? QString::fromStdString(result->body) : QStringLiteral("no answer");
        answer.clear();
        return false;
    }
    answer = QByteArray::fromStdString(result->body);
    return true;
}
