#include "collector/ConnectionPool.h"

#include <algorithm>

namespace Norvex::Collector {

namespace {

// Answering 503 takes one read of the request's head, so a few threads keep up with a flood;
// more of them would only let slow heads hold more threads.
constexpr std::size_t ShedderCount = 4;
// Connections waiting for a shedder; each one holds it no longer than its short deadline, so
// a flood of slow connections makes later ones wait a few seconds at most before they are
// closed, rather than queueing without end.
constexpr std::size_t ShedQueued = 4 * ShedderCount;

} // namespace

ConnectionPool::ConnectionPool(std::size_t workers, std::size_t queued) : m_queued(queued)
{
    Start(m_workers, std::max<std::size_t>(workers, 1));
    Start(m_shedders, ShedderCount);
}

ConnectionPool::~ConnectionPool()
{
    shutdown();
}

void ConnectionPool::Start(Lane& lane, std::size_t threads)
{
    std::lock_guard<std::mutex> lock(lane.mutex);
    for (std::size_t i = 0; i < threads; ++i)
        lane.threads.emplace_back([this, &lane] { Serve(lane); });
}

void ConnectionPool::enqueue(std::function<void()> connection)
{
    {
        std::lock_guard<std::mutex> lock(m_workers.mutex);
        // A free worker takes it at once; otherwise it may wait while the queue has room.
        if (m_workers.active < m_workers.threads.size() + m_queued) {
            ++m_workers.active;
            m_workers.waiting.push_back(std::move(connection));
            m_workers.ready.notify_one();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_shedders.mutex);
        if (m_shedders.active < ShedderCount + ShedQueued) {
            ++m_shedders.active;
            m_shedders.waiting.push_back(std::move(connection));
            m_shedders.ready.notify_one();
            return;
        }
    }
    // Only the connection's own task can close it: run here, it sees Dropping() and does.
    m_dropping = std::this_thread::get_id();
    connection();
    m_dropping = std::thread::id();
}

void ConnectionPool::Serve(Lane& lane)
{
    std::function<void()> connection;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(lane.mutex);
            if (connection) {
                --lane.active;
                connection = nullptr;
            }
            lane.ready.wait(lock, [this, &lane] { return m_stopping || !lane.waiting.empty(); });
            if (lane.waiting.empty())
                return;
            connection = std::move(lane.waiting.front());
            lane.waiting.pop_front();
        }
        connection();
    }
}

bool ConnectionPool::Shedding() const
{
    const auto self = std::this_thread::get_id();
    // The shedders' list is fixed once the constructor has returned.
    return std::any_of(m_shedders.threads.begin(), m_shedders.threads.end(),
                       [self](const std::thread& thread) { return thread.get_id() == self; });
}

void ConnectionPool::shutdown()
{
    for (Lane* lane : {&m_workers, &m_shedders}) {
        std::lock_guard<std::mutex> lock(lane->mutex);
        m_stopping = true;
        lane->ready.notify_all();
    }
    // Connections already accepted are still served: the library closes each one when done.
    for (Lane* lane : {&m_workers, &m_shedders}) {
        for (std::thread& thread : lane->threads) {
            if (thread.joinable())
                thread.join();
        }
    }
}

} // namespace Norvex::Collector
