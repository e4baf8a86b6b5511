/*
 * Runs a headless browser as a child process and exchanges JSON messages with it over two pipes.
 * Start spawns it and proves it alive with a first call, OpenPage then attaches a page session,
 * and Evaluate and WaitFor run expressions in that page. Commands go through Call, which numbers
 * the message, passes it to Send and reads with Receive until the answer with that number arrives,
 * storing events met on the way. OpenPage has to precede the page commands, since it sets the
 * session id that Call adds to them. Failures return false and leave their reason in m_error.
 */
#include "DevToolsClient.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int StopTimeoutMs = 10000;
constexpr int StartTimeoutMs = 30000;

// A descriptor moved above the standard ones and the two the browser expects, closed on exec.
int HighDescriptor(int fd)
{
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up. If a pipe end already sat on 3
    // or 4, the dup2 steps in Launch could overwrite one end before it had been copied to its
    // place.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return high;
}

qint64 Now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The browser's own words about its sandbox ("No usable sandbox! ...", "Running as root
// without --no-sandbox is not supported ..."), without the log prefix; empty when it said none.
QString SandboxComplaint(const QString& logPath)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList said;
    for (const QByteArray& bytes : log.readAll().split('\n')) {
        // A line such as "[12:34:ERROR:a.cc:5] No usable sandbox" is kept as "No usable sandbox";
        // a line that does not begin with a bracket is kept whole.
        QString line = QString::fromLocal8Bit(bytes).trimmed();
        if (!line.contains(QLatin1String("sandbox"), Qt::CaseInsensitive))
            continue;
        // "[pid:tid:date:ERROR:file.cc:130] text"
        if (line.startsWith(QLatin1Char('[')) && line.indexOf(QLatin1String("] ")) > 0)
            line = line.mid(line.indexOf(QLatin1String("] ")) + 2);
        said << line.left(200);
    }
    return said.join(QStringLiteral(" / "));
}

} // namespace

// After an earlier Stop, m_pid and both descriptors are -1, so this second one does nothing.
DevToolsClient::~DevToolsClient()
{
    Stop();
}

bool DevToolsClient::Start(const QString& program, const QString& profileDir, const QString& logPath)
{
    m_sandboxNote.clear();
    QJsonObject version;
    // A successful Launch only means that a process was spawned. The answer to this call shows
    // that the browser came up and reads its pipe.
    if (Launch(program, profileDir, logPath, true)
        && Call(QStringLiteral("Browser.getVersion"), {}, version, false, StartTimeoutMs))
        return true;
    // Whatever kept the sandboxed browser from answering, the log tells; its lines about the
    // sandbox are the reason shown.
    const QString firstError = m_error;
    // The first error is copied beforehand because the closing call inside Stop can overwrite
    // m_error. The log is read after the process has ended and renamed before the second Launch,
    // which truncates logPath.
    Stop();
    const QString reason = SandboxComplaint(logPath);
    QFile::rename(logPath, logPath + QStringLiteral(".sandboxed"));
    if (!Launch(program, profileDir, logPath, false)
        || !Call(QStringLiteral("Browser.getVersion"), {}, version, false, StartTimeoutMs)) {
        m_error = QStringLiteral("the browser did not start, neither in its sandbox (%1; see %2) nor without it (%3)")
                      .arg(reason.isEmpty() ? firstError : reason, logPath + QStringLiteral(".sandboxed"), m_error);
        Stop();
        return false;
    }
    m_sandboxNote = QStringLiteral("Chromium cannot make its sandbox here (%1); it runs with --no-sandbox, "
                                   "which is safe for this test's own page on 127.0.0.1")
                        .arg(reason.isEmpty() ? firstError : reason);
    return true;
}

bool DevToolsClient::Launch(const QString& program, const QString& profileDir, const QString& logPath, bool sandbox)
{
    int commands[2];
    int answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) {
        m_error = QStringLiteral("cannot make pipes: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int browserReads = HighDescriptor(commands[0]);
    m_toBrowser = HighDescriptor(commands[1]);
    m_fromBrowser = HighDescriptor(answers[0]);
    const int browserWrites = HighDescriptor(answers[1]);
    const int log = ::open(logPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A browser that died must show as a failed write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);

    QStringList arguments{program,
                          QStringLiteral("--headless"),
                          QStringLiteral("--disable-gpu"),
                          QStringLiteral("--disable-quic"),
                          QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-background-networking"),
                          QStringLiteral("--disable-component-update"),
                          QStringLiteral("--disable-sync"),
                          QStringLiteral("--disable-dev-shm-usage"),
                          QStringLiteral("--hide-scrollbars"),
                          QStringLiteral("--remote-debugging-pipe"),
                          QStringLiteral("--user-data-dir=") + profileDir};
    // This is the only argument that differs between the two attempts in Start.
    if (!sandbox)
        arguments << QStringLiteral("--no-sandbox");
    arguments << QStringLiteral("about:blank");

    // The pointers in argv point into these byte arrays, so the arrays have to stay alive and
    // unchanged until posix_spawn returns. The same holds for environmentBytes and envp.
    std::vector<QByteArray> argumentBytes;
    for (const QString& argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    // The browser's home is its profile folder, so it writes nothing into the user's.
    std::vector<QByteArray> environmentBytes;
    for (char** entry = environ; *entry; ++entry) {
        // The comparison includes the equals sign, so only HOME itself is dropped and a name such
        // as HOMEDIR stays. The profile's entry is added after the loop, leaving a single HOME.
        if (std::strncmp(*entry, "HOME=", 5) != 0)
            environmentBytes.emplace_back(*entry);
    }
    environmentBytes.push_back("HOME=" + profileDir.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& bytes : environmentBytes)
        envp.push_back(bytes.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on its target, so 3 and 4 survive into the browser while the high
    // descriptors, including this process's own pipe ends, close there.
    posix_spawn_file_actions_adddup2(&actions, browserReads, 3);
    posix_spawn_file_actions_adddup2(&actions, browserWrites, 4);
    if (log >= 0) {
        posix_spawn_file_actions_adddup2(&actions, log, 1);
        posix_spawn_file_actions_adddup2(&actions, log, 2);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno. It does not
    // search PATH, so program has to be a path.
    const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The child has its own copies by now. Were browserWrites left open here, reading
    // m_fromBrowser would never report the end of the pipe after the browser exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(browserReads);
    ::close(browserWrites);
    if (log >= 0)
        ::close(log);
    if (rc != 0) {
        // Stop takes a positive m_pid for a running child. The pipe ends stay open at this point
        // and are closed by the Stop call in Start.
        m_pid = -1;
        m_error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(rc)));
        return false;
    }
    return true;
}

void DevToolsClient::Stop()
{
    if (m_pid > 0) {
        QJsonObject ignored;
        // The result is ignored because the browser may already be gone. The call and the wait
        // below each have StopTimeoutMs, so it can take about 20 seconds before the kill.
        Call(QStringLiteral("Browser.close"), {}, ignored, false, StopTimeoutMs);
        const qint64 deadline = Now() + StopTimeoutMs;
        int status = 0;
        pid_t done = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has been
        // reaped. Only a 0 left at the deadline leads to SIGKILL.
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Now() < deadline) {
            // The browser's pipe closes when it has gone; wait on that instead of spinning.
            pollfd fd{m_fromBrowser, POLLIN, 0};
            // Late output is read and thrown away. Once the pipe has closed, poll returns
            // immediately each time, so the 20 ms pause keeps the loop from spinning until the
            // exit status is there.
            char buffer[4096];
            if (::poll(&fd, 1, 100) > 0 && ::read(m_fromBrowser, buffer, sizeof(buffer)) <= 0)
                ::poll(nullptr, 0, 20);
        }
        if (done == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    for (int* fd : {&m_toBrowser, &m_fromBrowser}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool DevToolsClient::Send(const QJsonObject& message)
{
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // The NUL ends the message. It cannot occur inside, because JSON text writes control
    // characters as escapes.
    bytes.append('\0');
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    // write may accept only part of the bytes, so the loop moves on by what was taken and retries
    // after a signal.
    while (left > 0) {
        const ssize_t written = ::write(m_toBrowser, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            m_error = QStringLiteral("the browser's pipe is closed");
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

bool DevToolsClient::Receive(int timeoutMs, QJsonObject& message)
{
    const qint64 deadline = Now() + timeoutMs;
    for (;;) {
        // One read can bring several messages or part of one. The first complete message is cut
        // off together with its NUL and the rest stays in m_pending for the next call. As this
        // comes before the deadline check, a buffered message is delivered even with a timeout of
        // 0.
        const int end = m_pending.indexOf('\0');
        if (end >= 0) {
            message = QJsonDocument::fromJson(m_pending.left(end)).object();
            m_pending.remove(0, end + 1);
            return true;
        }
        const qint64 left = deadline - Now();
        if (left <= 0) {
            m_error = QStringLiteral("no answer from the browser in time");
            return false;
        }
        pollfd fd{m_fromBrowser, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll that ran out of time goes back to the top, where the deadline check sets the
        // error.
        if (ready <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = ::read(m_fromBrowser, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            m_error = QStringLiteral("the browser closed its pipe");
            return false;
        }
        m_pending.append(buffer, static_cast<int>(got));
    }
}

bool DevToolsClient::Call(const QString& method, const QJsonObject& params, QJsonObject& result, bool toPage,
                          int timeoutMs)
{
    if (m_toBrowser < 0) {
        m_error = QStringLiteral("the browser is not running");
        return false;
    }
    const int id = m_nextId++;
    QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
    // Before OpenPage the session is empty, so even a page command goes out at browser level.
    if (toPage && !m_session.isEmpty())
        message.insert(QStringLiteral("sessionId"), m_session);
    if (!Send(message))
        return false;
    const qint64 deadline = Now() + timeoutMs;
    QJsonObject answer;
    // The deadline covers the whole exchange, so a stream of events cannot extend it; each Receive
    // gets only the time that is left.
    while (Receive(static_cast<int>(std::max<qint64>(0, deadline - Now())), answer)) {
        if (!answer.contains(QStringLiteral("id"))) {
            m_events.push_back(answer);
            continue;
        }
        // An answer to an earlier call that timed out can still arrive. If call 5 gave up and call
        // 6 is waiting, answer 5 is dropped here.
        if (answer.value(QStringLiteral("id")).toInt() != id)
            continue;
        if (answer.contains(QStringLiteral("error"))) {
            m_error = method + QStringLiteral(": ")
                      + QString::fromUtf8(QJsonDocument(answer.value(QStringLiteral("error")).toObject()).toJson());
            return false;
        }
        result = answer.value(QStringLiteral("result")).toObject();
        return true;
    }
    m_error = method + QStringLiteral(": ") + m_error;
    return false;
}

bool DevToolsClient::OpenPage(int width, int height)
{
    QJsonObject created;
    if (!Call(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), QStringLiteral("about:blank")}}, created,
              false))
        return false;
    QJsonObject attached;
    // With flatten set, page messages share the same pipe and are told apart by their sessionId.
    if (!Call(QStringLiteral("Target.attachToTarget"),
              {{QStringLiteral("targetId"), created.value(QStringLiteral("targetId"))}, {QStringLiteral("flatten"), true}},
              attached, false))
        return false;
    m_session = attached.value(QStringLiteral("sessionId")).toString();
    QJsonObject ignored;
    // These calls use the default toPage, so m_session must be set first. The chain stops at the
    // first failure, whose text stays in m_error.
    return Call(QStringLiteral("Runtime.enable"), {}, ignored) && Call(QStringLiteral("Page.enable"), {}, ignored)
           && Call(QStringLiteral("Log.enable"), {}, ignored)
           && Call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                   {{QStringLiteral("width"), width},
                    {QStringLiteral("height"), height},
                    {QStringLiteral("deviceScaleFactor"), 1},
                    {QStringLiteral("mobile"), false}},
                   ignored);
}

bool DevToolsClient::Evaluate(const QString& expression, QJsonValue& value, int timeoutMs)
{
    QJsonObject result;
    // Call waits 5 seconds longer than the browser's own limit, so that the browser's timeout
    // answer can arrive first: 30000 ms there means 35000 here.
    if (!Call(QStringLiteral("Runtime.evaluate"),
              {{QStringLiteral("expression"), expression},
               {QStringLiteral("awaitPromise"), true},
               {QStringLiteral("returnByValue"), true},
               {QStringLiteral("timeout"), timeoutMs}},
              result, true, timeoutMs + 5000))
        return false;
    // A script that throws still gets a normal answer without an "error" member, so Call succeeds
    // and the exception has to be looked for here.
    if (result.contains(QStringLiteral("exceptionDetails"))) {
        m_error = QStringLiteral("the page threw: ")
                  + QString::fromUtf8(QJsonDocument(result.value(QStringLiteral("exceptionDetails")).toObject()).toJson());
        return false;
    }
    value = result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
    return true;
}

// A condition that throws counts as not yet true, so it may refer to elements that do not exist
// yet. It is tested before the clock, hence at least once. The condition is substituted last, so a
// "%1" within it is left alone.
bool DevToolsClient::WaitFor(const QString& condition, int timeoutMs)
{
    // The page checks for itself, on its own timers, until the condition holds or time is up.
    const QString expression = QStringLiteral(
                                   "new Promise((resolve) => { const end = Date.now() + %1;"
                                   " (function check() { let ok = false; try { ok = !!(%2); } catch (e) { ok = false; }"
                                   " if (ok) resolve(true); else if (Date.now() > end) resolve(false);"
                                   " else setTimeout(check, 25); })(); })")
                                   .arg(timeoutMs)
                                   .arg(condition);
    QJsonValue value;
    // The limits are nested: with 30000 ms in the page, the evaluation gets 35000 and Call 40000,
    // so normally the page itself reports that time is up.
    if (!Evaluate(expression, value, timeoutMs + 5000))
        return false;
    if (!value.toBool())
        m_error = QStringLiteral("not so in time: ") + condition;
    return value.toBool();
}
