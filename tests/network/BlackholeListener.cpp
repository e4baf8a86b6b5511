#include "BlackholeListener.h"

#include <QStringList>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Norvex::Testing {

namespace {

// `address`:`port` as the socket calls take it; returns its length.
socklen_t SocketAddress(const QHostAddress& address, quint16 port, sockaddr_storage& storage)
{
    storage = {};
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        return sizeof *in6;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof *in4;
}

// A non-blocking connection attempt to `address`:`port`; -1 when it could not even start.
int StartConnect(const QHostAddress& address, quint16 port)
{
    sockaddr_storage storage;
    const socklen_t length = SocketAddress(address, port, storage);
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // On a non-blocking socket EINPROGRESS is the normal start of an attempt, so the descriptor is
    // handed back still connecting and the caller has to close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the attempt on `fd` has come to an end (connected or failed) within `ms`.
bool Settles(int fd, int ms)
{
    pollfd watch = {fd, POLLOUT, 0};
    // poll reports errors and hang-ups even though POLLOUT alone is asked for, so a refused
    // attempt counts as settled too. Zero, the timeout, means it is still pending.
    return ::poll(&watch, 1, ms) > 0;
}

} // namespace

BlackholeListener::BlackholeListener(quint16 port)
{
    QStringList failures;
    for (const QHostAddress& address : {QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress(QStringLiteral("127.0.0.2"))}) {
        if (Arrange(address, port))
            return;
        failures << address.toString() + QStringLiteral(": ") + m_why;
        // Frees both descriptors before the next address overwrites them. The reason has to be
        // collected first, because the next Arrange clears m_why.
        Close();
    }
    m_why = failures.join(QStringLiteral("; "));
}

BlackholeListener::~BlackholeListener()
{
    Close();
}

bool BlackholeListener::Arrange(const QHostAddress& address, quint16 port)
{
    m_why.clear();
    m_address = address;
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    m_listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage;
    const socklen_t length = SocketAddress(address, port, storage);
    // The chain stops at the first call that fails, so errno still belongs to that call when the
    // message is built.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&storage), length) != 0
        || ::listen(m_listener, 0) != 0) {
        m_why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The one connection the backlog holds.
    m_filler = StartConnect(address, port);
    // Linux completes one connection even for a backlog of 0, and without an accept. The probe has
    // to wait for that, or it could take the free place itself.
    if (m_filler < 0 || !Settles(m_filler, 2000)) {
        m_why = QStringLiteral("the backlog could not be filled");
        return false;
    }
    // A probe must hang: then so does every attempt of the code under test.
    const int probe = StartConnect(address, port);
    // Still pending after 300 ms counts as hanging. An attempt that could not start proves
    // nothing, so it fails the arrangement as well.
    const bool hangs = probe >= 0 && !Settles(probe, 300);
    if (probe >= 0)
        ::close(probe);
    if (!hangs) {
        m_why = QStringLiteral("this kernel answers connections to a full backlog");
        return false;
    }
    return true;
}

void BlackholeListener::Close()
{
    if (m_filler >= 0)
        ::close(m_filler);
    if (m_listener >= 0)
        ::close(m_listener);
    m_filler = -1;
    m_listener = -1;
}

} // namespace Norvex::Testing
