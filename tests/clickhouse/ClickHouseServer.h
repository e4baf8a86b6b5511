#pragma once

#include <QProcess>
#include <QString>

#include <vector>

// A clickhouse-server process for one test: its own data folder, its own loopback ports, and
// optionally a cluster definition; stopped by its process id.
class ClickHouseServer
{
public:
    struct Ports
    {
        int http = 0;
        int tcp = 0;
        int interserver = 0;
    };

    // Ports the system had free a moment ago, all different; a server that then fails to
    // bind says so.
    static Ports FreePorts();
    static std::vector<Ports> FreePorts(int servers);

    ClickHouseServer() = default;
    ~ClickHouseServer();
    ClickHouseServer(const ClickHouseServer&) = delete;
    ClickHouseServer& operator=(const ClickHouseServer&) = delete;

    // Writes the configuration into `folder` and starts the server; waits until it answers.
    // `shards` are the native ports of the shards of the cluster "norvex", none for no cluster.
    bool Start(const QString& program, const QString& folder, Ports ports, const std::vector<int>& shards = {});
    void Stop();
    // Ends it with SIGKILL, as a crash or an out-of-memory kill would, and waits until it is gone.
    void Kill();
    bool Running() const { return m_process.state() == QProcess::Running; }

    const Ports& GetPorts() const { return m_ports; }
    QString Error() const { return m_error; }
    qint64 Pid() const { return m_process.processId(); }

    // Runs one statement over HTTP; the answer's body, or an empty text with Error() set.
    bool Query(const QString& statement, QByteArray& answer);

private:
    QProcess m_process;
    Ports m_ports;
    QString m_folder;
    QString m_error;
};
