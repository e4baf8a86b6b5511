#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace Norvex::Bench {

// A program run by the bench, with its peak resident memory taken from the kernel, so nothing
// inside the program has to cooperate. The peak is the program's own high-water mark
// (VmHWM), read while it runs: wait4's ru_maxrss would also count the bench itself, since a
// spawned child starts out sharing the bench's memory and exec keeps that high-water mark.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `arguments` (the first is the program path). Standard output goes to a pipe
    // when `pipeOutput`, else to `logPath` like standard error; an empty `logPath` means
    // /dev/null.
    bool Start(const std::vector<std::string>& arguments, const std::string& logPath, bool pipeOutput);

    // One line of the piped standard output, without its line feed; false at its end.
    bool ReadLine(std::string& line);

    // Waits for the end; the exit code (-1 after a signal). The peak resident memory is
    // followed meanwhile.
    int Wait();
    long PeakResidentKiB() const { return m_peakKiB; }
    // CPU seconds the program spent in user space and in the kernel.
    double UserSeconds() const { return m_userSeconds; }
    double SystemSeconds() const { return m_systemSeconds; }

    void Signal(int signal);
    bool IsRunning() const { return m_pid > 0; }

private:
    static long HighWaterKiB(const std::string& statusPath);

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
    long m_peakKiB = 0;
    double m_userSeconds = 0;
    double m_systemSeconds = 0;
};

} // namespace Norvex::Bench
