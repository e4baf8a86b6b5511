#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Norvex::Collector {

// The server's threads, one per connection being served. At most `workers` connections are
// served at once and at most `queued` more wait for a worker; a connection beyond both goes
// to a few shedding threads, whose requests are answered 503 at once (see Shedding()), so an
// overloaded server says so instead of leaving senders to time out. A connection beyond the
// few that may wait for those is closed at once by the accepting thread (see Dropping()).
class ConnectionPool : public httplib::TaskQueue
{
public:
    ConnectionPool(std::size_t workers, std::size_t queued);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    void enqueue(std::function<void()> connection) override;
    void shutdown() override;

    // True on a thread that only answers 503: the connection it serves found no room.
    bool Shedding() const;
    // True on the accepting thread while it closes a connection no queue has room for.
    bool Dropping() const { return m_dropping.load() == std::this_thread::get_id(); }

    // The pool as the task queue of one run of the library's accept loop. That loop shuts
    // its queue down and deletes it whenever it ends; when the server starts the loop again
    // after an accept error, the connections being served must not be waited for, so the
    // lease only hands connections on, and the pool's owner shuts the pool down.
    class Lease : public httplib::TaskQueue
    {
    public:
        explicit Lease(ConnectionPool& pool) : m_pool(pool) {}
        void enqueue(std::function<void()> connection) override { m_pool.enqueue(std::move(connection)); }
        void shutdown() override {}

    private:
        ConnectionPool& m_pool;
    };

private:
    struct Lane
    {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> waiting;
        std::size_t active = 0; // waiting or being served
        std::vector<std::thread> threads;
    };
    void Serve(Lane& lane);
    void Start(Lane& lane, std::size_t threads);

    const std::size_t m_queued;
    Lane m_workers;
    Lane m_shedders;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::thread::id> m_dropping{};
};

} // namespace Norvex::Collector
