#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A norvex-collector "serve" on a loopback port the system picked, for tests and test
// programs that run the real program; stopped the way a user stops it, killed if it is still
// running when this object goes.
class CollectorProcess
{
public:
    static constexpr int DefaultTimeoutMs = 90000;

    explicit CollectorProcess(QString program);
    ~CollectorProcess();
    CollectorProcess(const CollectorProcess&) = delete;
    CollectorProcess& operator=(const CollectorProcess&) = delete;

    // Before Start: the program's environment, and a file for its standard error (without
    // one, Errors() reads it).
    void SetEnvironment(const QProcessEnvironment& environment);
    void SetErrorFile(const QString& path);

    // Starts "serve --port 0" with `arguments` and reads the port from the first line the
    // program writes; false when it did not start, ended, or wrote no port within `timeoutMs`.
    bool Start(const QStringList& arguments, int timeoutMs = DefaultTimeoutMs);
    // Ends it with SIGTERM; true when it ended cleanly with exit code 0. One that does not end
    // within `timeoutMs` is killed, and `timedOut` (when given) says so.
    bool Stop(int timeoutMs = DefaultTimeoutMs, bool* timedOut = nullptr);
    // Ends it with SIGKILL, as a crash would, and waits until it is gone.
    void Kill();

    int Port() const { return m_port; }
    QString Url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // What it wrote to standard error so far.
    QString Errors();
    // Why it did not start, as the system said.
    QString StartError() const { return m_process.errorString(); }

private:
    QString m_program;
    QProcess m_process;
    int m_port = 0;
};
