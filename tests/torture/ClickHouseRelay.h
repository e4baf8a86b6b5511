#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NorvexTorture {

// A loopback relay between the collector and ClickHouse's HTTP port. It passes bytes on as
// they come, but reads the collector's requests whole, so it can stop the collector at the
// moments a crash hurts most: a batch's event rows are in and its package rows are not, or
// its package rows went in and their answer has not come back.
// Each connection has a thread of its own; the relay works while the caller's thread is
// blocked (a collector that stops waits for its writes).
class ClickHouseRelay
{
public:
    ClickHouseRelay() = default;
    ~ClickHouseRelay();
    ClickHouseRelay(const ClickHouseRelay&) = delete;
    ClickHouseRelay& operator=(const ClickHouseRelay&) = delete;

    // Listens on a loopback port the system picks and relays to `upstreamPort` on 127.0.0.1.
    bool Start(int upstreamPort);
    void Stop();
    int Port() const { return m_port; }
    QString Error() const { return m_error; }

    // The next request that inserts package rows is held: not passed on, or (`passOn`) passed
    // on with its answer kept back; either way never answered.
    void HoldNextPackageInsert(bool passOn);
    // Whether such a request is held now, and whether it was passed on.
    bool Holding(bool* passedOn = nullptr);
    // Whether a hold is armed or holding.
    bool Pending();
    // Ends the hold: one still armed is called off, a held request's connection is closed
    // unanswered, as a ClickHouse that died would.
    void EndHold();

private:
    enum class Hold { Off, Armed, Held };

    void Accept();
    void Relay(int client);
    // Whether the whole request in `request` is the one to hold; then it waits until dropped.
    bool HoldIfWanted(const std::string& request, int upstream);

    int m_listen = -1;
    int m_wake[2] = {-1, -1}; // written on Stop: every poll wakes up
    int m_port = 0;
    int m_upstreamPort = 0;
    QString m_error;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_mutex; // guards the hold and the relay threads
    std::condition_variable m_changed;
    Hold m_hold = Hold::Off;
    bool m_passOn = false;
    std::vector<std::thread> m_relays;
};

} // namespace NorvexTorture
