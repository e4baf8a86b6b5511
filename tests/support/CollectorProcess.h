#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A norvex-collector "serve" on a loopback port the system picked, for tests that run the real
// program; stopped by its process id, killed if a test ends without stopping it.
class CollectorProcess
{
public:
    explicit CollectorProcess(QString program);
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;

    // Starts "serve --port 0" with `arguments` and reads the port from its first line.
    bool Start(const QStringList& arguments);
    // Ends it the way a user does; true when it ended cleanly with exit code 0.
    bool Stop();

    int Port() const { return m_port; }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // What it wrote to standard error so far.
    QString Errors();

private:
    QString m_program;
    QProcess m_process;
    int m_port = 0;
};
