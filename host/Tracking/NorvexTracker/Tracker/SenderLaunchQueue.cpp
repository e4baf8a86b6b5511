/*
 * One worker thread takes posted launches from a deque in posting order and runs each with the
 * mutex released. The mutex guards the deque and both flags. Destruction empties the deque, wakes
 * the worker and joins it.
 */
#include "Tracking/NorvexTracker/Tracker/SenderLaunchQueue_p.h"

#include <utility>

namespace Norvex::Tracking {

SenderLaunchQueue::SenderLaunchQueue()
    : m_thread([this] { Run(); })
{
}

SenderLaunchQueue::~SenderLaunchQueue()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_launches.clear();
    }
    m_posted.notify_one();
    m_thread.join();
}

void SenderLaunchQueue::Post(std::function<void()> launch)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_launches.push_back(std::move(launch));
    }
    m_posted.notify_one();
}

void SenderLaunchQueue::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_posted.wait(lock, [this] { return m_stopping || !m_launches.empty(); });
        if (m_launches.empty())
            return; // stopping
        std::function<void()> launch = std::move(m_launches.front());
        m_launches.pop_front();
        m_running = true;
        // Released so that Post can append during a launch; m_running keeps WaitIdle from taking
        // the emptied deque for idle.
        lock.unlock();
        launch();
        launch = nullptr; // what it holds goes before the queue looks idle
        lock.lock();
        m_running = false;
        m_idle.notify_all();
    }
}

} // namespace Norvex::Tracking
