#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Norvex::Tracking {

// Runs the throttle's launches one after another on a thread of their own. Starting the
// sender forks the host and waits for the program's exec (milliseconds for a large host, up
// to the start deadline on a stalled system); the throttle lives on the host's UI thread and
// decides under the manager's guard, which the host's tracking threads wait for.
class SenderLaunchQueue
{
public:
    SenderLaunchQueue();
    // Waits for the launch under way (bounded by the start deadline) and drops those not
    // begun: their documents stay in the folder for the next sender. It may be called with
    // the manager's guard held, so a launch must not take that guard.
    ~SenderLaunchQueue();
    SenderLaunchQueue(const SenderLaunchQueue&) = delete;
    SenderLaunchQueue& operator=(const SenderLaunchQueue&) = delete;

    // `launch` must need nothing that may be gone before it runs.
    void Post(std::function<void()> launch);

    // For tests: returns once nothing is queued or under way.
    void WaitIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_launches.empty() && !m_running; });
    }

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::condition_variable m_idle;
    bool m_running = false;
    std::deque<std::function<void()>> m_launches;
    bool m_stopping = false;
    std::thread m_thread; // last: started once the rest is made
};

} // namespace Norvex::Tracking
