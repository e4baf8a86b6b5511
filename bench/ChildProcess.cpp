/*
 * Spawns a program, hands out its piped output line by line and reaps it while sampling its
 * memory. A positive m_pid stands for a child not yet reaped: Start sets it, Wait resets it, and
 * Signal and the destructor act only on it. Wait does not drain the pipe, so a child that fills it
 * blocks until ReadLine is called.
 */
#include "bench/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Norvex::Bench {

ChildProcess::~ChildProcess()
{
    // Killed first, since Wait has no time limit and would otherwise last as long as the child.
    if (m_pid > 0) {
        Signal(SIGKILL);
        Wait();
    }
    if (m_output >= 0)
        ::close(m_output);
}

bool ChildProcess::Start(const std::vector<std::string>& arguments, const std::string& logPath,
                         bool pipeOutput)
{
    if (arguments.empty())
        return false;
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the program; the dup2 onto descriptor 1 below
    // yields a copy without that flag.
    if (pipeOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = logPath.empty() ? std::string("/dev/null") : logPath;
    // Descriptor 2 has to be opened first, because without a pipe descriptor 1 is made as a copy
    // of it.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (pipeOutput)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // The pointers borrow from `arguments`, which outlives the spawn call.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or ReadLine would never see the end of the output.
    if (pipeOutput) {
        ::close(pipeFds[1]);
        m_output = pipeFds[0];
    }
    if (rc != 0) {
        m_pid = -1;
        return false;
    }
    return true;
}

bool ChildProcess::ReadLine(std::string& line)
{
    for (;;) {
        // One read may bring several lines or part of one: from "80\nab" the caller gets "80", and
        // "ab" waits in m_pending for more.
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        char chunk[512];
        const ssize_t n = m_output >= 0 ? ::read(m_output, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        m_pending.append(chunk, static_cast<size_t>(n));
    }
}

long ChildProcess::HighWaterKiB(const std::string& statusPath)
{
    std::FILE* file = std::fopen(statusPath.c_str(), "r");
    if (!file)
        return 0;
    // Stays 0 when the line is absent, as for a child that has exited but is not yet reaped; the
    // max in Wait then keeps the earlier figure.
    long kib = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            std::sscanf(line + 6, "%ld", &kib);
            break;
        }
    }
    std::fclose(file);
    return kib;
}

int ChildProcess::Wait()
{
    if (m_pid <= 0)
        return -1;
    int status = 0;
    struct rusage usage {};
    pid_t done;
    const std::string statusPath = "/proc/" + std::to_string(m_pid) + "/status";
    for (;;) {
        done = ::wait4(m_pid, &status, WNOHANG, &usage);
        // 0 means the child still runs, and an interrupted call is simply repeated.
        if (done != 0 && !(done < 0 && errno == EINTR))
            break;
        m_peakKiB = std::max(m_peakKiB, HighWaterKiB(statusPath));
        ::usleep(5000);
    }
    // Forgotten once reaped, as the kernel may give the number to another process that Signal
    // would then hit.
    m_pid = -1;
    if (done < 0)
        return -1;
    m_userSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
    m_systemSeconds = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Signal(int signal)
{
    // The check matters: kill with -1 would signal every process the user may signal.
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

} // namespace Norvex::Bench
