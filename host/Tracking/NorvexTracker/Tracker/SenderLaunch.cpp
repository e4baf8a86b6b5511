#include "Tracking/NorvexTracker/Tracker/SenderLaunch_p.h"

#include "NorvexCacheFolderConfig.h"
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Norvex::Tracking {

namespace {

// What the watcher process tells the host, one fixed-size message at a time (atomic on a pipe).
struct Report
{
    int kind;   // Started, NotStarted or Ended
    int status; // wait status, with Ended
};
constexpr int StartedReport = 'S';
constexpr int NotStartedReport = 'F';
constexpr int EndedReport = 'E';

// Starting takes a few milliseconds; this bounds it should the system stall.
constexpr int StartTimeoutMs = 5000;

// Only async-signal-safe calls between fork and exec: the host may run many threads.
void WriteReport(int fd, int kind, int status)
{
    const Report report{kind, status};
    SystemIo::WriteAll(fd, &report, sizeof report);
}

void SetDefaultAction(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void CloseFrom(int first, int last, int openMax)
{
    if (first > last)
        return;
#if NORVEX_USE_CLOSE_RANGE
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0)
        return;
#endif
    // No close_range (an older kernel or C library): every descriptor the limit allows.
    for (int fd = first; fd <= last && fd < openMax; ++fd)
        ::close(fd);
}

// A child without the fork handlers of the host's libraries, which may take locks that
// another thread of the host held at the fork; where the C library has no _Fork, fork, which
// is async-signal-safe there.
pid_t ForkBare()
{
#if NORVEX_USE__FORK
    return ::_Fork();
#else
    return ::fork();
#endif
}

// A pipe whose ends close on exec. Without pipe2 the flag is set just after: a program
// another thread of the host starts in between inherits the ends, which only keeps the pipe
// open as long as that program runs (our reads have deadlines).
bool MakePipe(int ends[2])
{
#if NORVEX_USE_PIPE2
    return ::pipe2(ends, O_CLOEXEC) == 0;
#else
    if (::pipe(ends) != 0)
        return false;
    for (int i = 0; i < 2; ++i)
        ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

[[noreturn]] void ExecProgram(const char* program, char* const* argv, char* const* envp, int execReport, int openMax)
{
    // Only the exec report survives, and it closes itself on a successful exec.
    CloseFrom(3, execReport - 1, openMax);
    CloseFrom(execReport + 1, INT_MAX, openMax);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null, fd);
        if (null > 2)
            ::close(null);
    }
    // Ignored signals stay ignored across exec; the program starts as a fresh one would.
    SetDefaultAction(SIGPIPE);
    SetDefaultAction(SIGCHLD);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    const int error = errno;
    SystemIo::WriteAll(execReport, &error, sizeof error);
    ::_exit(127);
}

// Runs in the watcher: starts the program as its own child and reports its start and end.
[[noreturn]] void Watch(const char* program, char* const* argv, char* const* envp, int report, int openMax)
{
    // A host that stops listening must not kill the watcher with SIGPIPE; a host that ignores
    // SIGCHLD must not make the program's end unobservable.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    SetDefaultAction(SIGCHLD);
    // Out of the host's session: a terminal's hang-up or interrupt is for the host alone.
    ::setsid();

    int exec[2];
    if (!MakePipe(exec)) {
        WriteReport(report, NotStartedReport, 0);
        ::_exit(0);
    }
    const pid_t child = ForkBare();
    if (child == 0)
        ExecProgram(program, argv, envp, exec[1], openMax);
    ::close(exec[1]);
    if (child < 0) {
        WriteReport(report, NotStartedReport, 0);
        ::_exit(0);
    }
    int error = 0;
    const ssize_t got = SystemIo::Read(exec[0], &error, sizeof error);
    int status = 0;
    if (got > 0) {
        WriteReport(report, NotStartedReport, 0);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    WriteReport(report, StartedReport, 0);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    WriteReport(report, EndedReport, status);
    ::_exit(0);
}

qint64 NowMs()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The next report, waiting until `deadlineMs` (monotonic); false at the deadline or when the
// watcher ended without a word.
bool ReadReport(int fd, qint64 deadlineMs, Report& report, bool& timedOut)
{
    timedOut = false;
    char* into = reinterpret_cast<char*>(&report);
    size_t filled = 0;
    while (filled < sizeof report) {
        const qint64 left = deadlineMs - NowMs();
        if (left <= 0) {
            timedOut = true;
            return false;
        }
        struct pollfd watch = {fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(qMin<qint64>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue; // the deadline is checked above
        const ssize_t got = SystemIo::Read(fd, into + filled, sizeof report - filled);
        if (got <= 0)
            return false;
        filled += static_cast<size_t>(got);
    }
    return true;
}

// The host's environment with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<QByteArray> ProgramEnvironment(const QStringList& changes)
{
    std::vector<QByteArray> names;
    std::vector<QByteArray> added;
    for (const QString& change : changes) {
        const QByteArray text = change.toUtf8();
        const int equals = text.indexOf('=');
        names.push_back((equals < 0 ? text : text.left(equals)) + '=');
        if (equals >= 0)
            added.push_back(text);
    }
    std::vector<QByteArray> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        bool replaced = false;
        for (const QByteArray& name : names)
            replaced = replaced || text.startsWith(name);
        if (!replaced)
            result.push_back(text);
    }
    result.insert(result.end(), added.begin(), added.end());
    return result;
}

} // namespace

SenderLaunch::Outcome SenderLaunch::Run(const QString& program, const QStringList& arguments, int waitMs,
                                        const QStringList& environment)
{
    Outcome outcome;
    // An unresolved program would make a search guess from the arguments; it is a failure.
    if (program.isEmpty())
        return outcome;

    // Everything the children need is made before the fork.
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> texts;
    texts.reserve(static_cast<size_t>(arguments.size()) + 1);
    texts.push_back(path);
    for (const QString& argument : arguments)
        texts.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> variables = ProgramEnvironment(environment);
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    struct rlimit limit;
    const int openMax = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? static_cast<int>(qMin<rlim_t>(limit.rlim_cur, INT_MAX))
        : 65536;

    int report[2];
    if (!MakePipe(report))
        return outcome;
    // The first child only starts the watcher and ends at once, so the watcher is not ours:
    // nobody has to reap it, whether we wait for it or not.
    const pid_t starter = ::fork();
    if (starter == 0) {
        ::close(report[0]);
        const pid_t watcher = ForkBare();
        if (watcher == 0)
            Watch(path.constData(), argv.data(), envp.data(), report[1], openMax);
        ::_exit(watcher < 0 ? 1 : 0);
    }
    ::close(report[1]);
    if (starter < 0) {
        ::close(report[0]);
        return outcome;
    }
    while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
    }

    Report message{};
    bool timedOut = false;
    const qint64 start = NowMs();
    if (ReadReport(report[0], start + StartTimeoutMs, message, timedOut) && message.kind == StartedReport) {
        outcome.result = Result::Started;
        if (waitMs >= 0) {
            if (ReadReport(report[0], start + waitMs, message, timedOut) && message.kind == EndedReport) {
                if (WIFEXITED(message.status)) {
                    outcome.result = Result::Exited;
                    outcome.exitCode = WEXITSTATUS(message.status);
                } else {
                    outcome.result = Result::Crashed;
                }
            } else {
                outcome.result = timedOut ? Result::StillRunning : Result::Crashed;
            }
        }
    } else if (timedOut) {
        // Neither started nor refused in time: it may still start, and then it runs alone.
        outcome.result = waitMs >= 0 ? Result::StillRunning : Result::Started;
    }
    ::close(report[0]);
    return outcome;
}

} // namespace Norvex::Tracking
