#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <vector>

// Drives a headless Chromium over its DevTools protocol on a pipe pair (the browser reads
// commands on its descriptor 3 and writes answers and events on 4, each message ending in a
// NUL byte), so no port is opened and no WebSocket library is needed.
class DevToolsClient
{
public:
    DevToolsClient() = default;
    ~DevToolsClient();
    DevToolsClient(const DevToolsClient&) = delete;
    DevToolsClient& operator=(const DevToolsClient&) = delete;

    // Starts `program` with the flags a test browser needs, a fresh profile in `profileDir`
    // and its output in `logPath`, and waits for its first answer; false with Error() set when
    // it could not start. The browser runs in its sandbox where it can make one; where it
    // cannot (a chroot, a container without user namespaces, root) it is started again with
    // --no-sandbox, which is safe for the test's own page on loopback, and SandboxNote() says
    // why.
    bool Start(const QString& program, const QString& profileDir, const QString& logPath);
    // Empty while the browser runs in its sandbox; else why it runs without one.
    const QString& SandboxNote() const { return m_sandboxNote; }
    // Closes the browser and waits for its process; kills it when it does not end in time.
    void Stop();

    // Opens a page target and attaches to it; the later page commands go to that session.
    bool OpenPage(int width, int height);
    // Sends one command and waits for its answer, at most `timeoutMs`. Browser-level commands
    // pass an empty session.
    bool Call(const QString& method, const QJsonObject& params, QJsonObject& result, bool toPage = true,
              int timeoutMs = 30000);
    // Evaluates an expression in the page, awaiting a promise it returns; the value as JSON.
    bool Evaluate(const QString& expression, QJsonValue& value, int timeoutMs = 30000);
    // Waits in the page until `condition` is true, at most `timeoutMs`.
    bool WaitFor(const QString& condition, int timeoutMs = 30000);

    // Events that arrived while waiting for answers, in order.
    const std::vector<QJsonObject>& Events() const { return m_events; }
    const QString& Error() const { return m_error; }
    pid_t Pid() const { return m_pid; }

private:
    bool Launch(const QString& program, const QString& profileDir, const QString& logPath, bool sandbox);
    bool Send(const QJsonObject& message);
    bool Receive(int timeoutMs, QJsonObject& message);

    pid_t m_pid = -1;
    int m_toBrowser = -1;
    int m_fromBrowser = -1;
    QByteArray m_pending;
    int m_nextId = 1;
    QString m_session;
    std::vector<QJsonObject> m_events;
    QString m_error;
    QString m_sandboxNote;
};
