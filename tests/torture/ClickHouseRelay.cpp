/*
 * Start opens a listening socket and an acceptor thread, and Accept gives each connection a thread
 * running Relay. Relay copies the upstream's bytes back as they come, but gathers the client's
 * bytes into whole requests, where their length is known, and shows each to HoldIfWanted before
 * sending it. The hold goes from Off to Armed to Held and back to Off; the caller's thread and the
 * relay threads share it under m_mutex, and m_changed wakes the held one. Stop joins the acceptor
 * first, then the relays, and closes the shared descriptors last.
 */
#include "ClickHouseRelay.h"

#include <QByteArray>
#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace NorvexTorture {

namespace {

// Upper bound, in milliseconds, on how long a polling loop sleeps before it looks at m_stopping
// again.
constexpr int PollMs = 200;

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// MSG_NOSIGNAL turns a write to a closed peer into a false return; without it SIGPIPE would end
// the whole process. A short send moves on by what was taken and tries the rest.
bool SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::string Lower(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char above 127 may be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// How long the request whose head ends at `headEnd` is in all: -1 while unknown, 0 for one
// whose length cannot be told from its head (chunked), which is passed on unread from then on.
long long RequestLength(const std::string& pending, std::size_t headEnd)
{
    const std::string head = Lower(pending.substr(0, headEnd));
    // The leading line break ties the name to the start of a header line, so the same words inside
    // a value do not match.
    if (head.find("\r\ntransfer-encoding:") != std::string::npos)
        return 0;
    long long body = 0;
    const std::size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos)
        body = std::strtoll(head.c_str() + at + std::strlen("\r\ncontent-length:"), nullptr, 10);
    // The 4 is the blank line "\r\n\r\n" that headEnd points at: a head ending at 100 with a
    // content-length of 20 makes 124 bytes. Without that header the body counts as 0.
    return static_cast<long long>(headEnd) + 4 + body;
}

} // namespace

ClickHouseRelay::~ClickHouseRelay()
{
    Stop();
}

bool ClickHouseRelay::Start(int upstreamPort)
{
    m_upstreamPort = upstreamPort;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose; getsockname then overwrites the address with the port it
    // chose.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listen, 64) != 0
        || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        // Descriptors opened before the failing step stay in the members, and Stop closes them.
        m_error = QStringLiteral("the ClickHouse relay cannot listen: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
    return true;
}

void ClickHouseRelay::Stop()
{
    if (m_listen < 0)
        return;
    {
        // Under the lock, so a held request that is about to wait sees it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // Nobody reads this byte, so the pipe stays readable and wakes the acceptor and every relay
    // thread, not just the first to poll.
    if (m_wake[1] >= 0)
        (void)!::write(m_wake[1], "x", 1);
    m_changed.notify_all();
    // Once the acceptor is gone nothing adds to m_relays, so the swap below gets every relay
    // thread.
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> relays;
    {
        // The threads are moved out under the lock but joined outside it: a held request needs
        // m_mutex to return from its wait, so joining with the lock held would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        relays.swap(m_relays);
    }
    for (std::thread& relay : relays)
        relay.join();
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void ClickHouseRelay::HoldNextPackageInsert(bool passOn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A request already held keeps its state. Arming again would make the wait condition in
    // HoldIfWanted true and could drop that connection.
    if (m_hold == Hold::Held)
        return;
    m_hold = Hold::Armed;
    m_passOn = passOn;
}

bool ClickHouseRelay::Holding(bool* passedOn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Filled in even when nothing is held; it then tells the mode of the latest arming.
    if (passedOn)
        *passedOn = m_passOn;
    return m_hold == Hold::Held;
}

bool ClickHouseRelay::Pending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hold != Hold::Off;
}

void ClickHouseRelay::EndHold()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = Hold::Off;
    }
    m_changed.notify_all();
}

void ClickHouseRelay::Accept()
{
    while (!m_stopping) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A timeout, an error or a wake-up through the pipe alone goes back to the loop condition.
        if (::poll(fds, 2, PollMs) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_relays.emplace_back([this, client] { Relay(client); });
    }
}

bool ClickHouseRelay::HoldIfWanted(const std::string& request, int upstream)
{
    // The statement travels in the target's query, percent-encoded.
    const std::size_t lineEnd = request.find("\r\n");
    // Only the request line is searched, so a statement sent in the body is not noticed.
    // "INSERT%20INTO%20packages" decodes to a match.
    const QByteArray line = QByteArray::fromStdString(request.substr(0, lineEnd));
    if (!QUrl::fromPercentEncoding(line).contains(QLatin1String("INSERT INTO packages")))
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The check and the change to Held happen under one lock, so of several connections inserting
    // at once just one takes the hold.
    if (m_hold != Hold::Armed)
        return false;
    m_hold = Hold::Held;
    // ClickHouse takes it; its answer stays unread in the socket, which is closed with it.
    if (m_passOn)
        SendAll(upstream, request.data(), request.size());
    // Waiting releases the mutex, which lets Holding, EndHold and Stop run meanwhile. EndHold and
    // Stop both end the wait, and the true result makes Relay close the connection.
    m_changed.wait(lock, [this] { return m_hold != Hold::Held || m_stopping; });
    return true;
}

void ClickHouseRelay::Relay(int client)
{
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(m_upstreamPort);
    // A ClickHouse that is down: the connection closes at once, as a refused one would.
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (upstream >= 0)
            ::close(upstream);
        ::close(client);
        return;
    }
    std::string pending;
    bool unread = false; // a request of unknown length came: pass everything on as it is
    char buffer[65536];
    bool open = true;
    while (open && !m_stopping) {
        pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 3, PollMs) <= 0)
            continue;
        // A hang-up or error also leads to recv, whose result of 0 or less ends the loop; ignored,
        // it would make poll return at once over and over.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
            open = got > 0 && SendAll(client, buffer, static_cast<std::size_t>(got));
        }
        if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            if (unread) {
                open = SendAll(upstream, buffer, static_cast<std::size_t>(got));
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            // Every whole request is looked at before it is passed on.
            while (open && !unread) {
                const std::size_t headEnd = pending.find("\r\n\r\n");
                if (headEnd == std::string::npos)
                    break;
                const long long length = RequestLength(pending, headEnd);
                if (length == 0) {
                    unread = true;
                    open = SendAll(upstream, pending.data(), pending.size());
                    pending.clear();
                    break;
                }
                if (static_cast<long long>(pending.size()) < length)
                    break;
                const std::string request = pending.substr(0, static_cast<std::size_t>(length));
                pending.erase(0, static_cast<std::size_t>(length));
                // A held request is not sent here: HoldIfWanted has already sent it if it was to
                // be passed on.
                if (HoldIfWanted(request, upstream))
                    open = false;
                else
                    open = SendAll(upstream, request.data(), request.size());
            }
        }
    }
    ::close(upstream);
    ::close(client);
}

} // namespace NorvexTorture
