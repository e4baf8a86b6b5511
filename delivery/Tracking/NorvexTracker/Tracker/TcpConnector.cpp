/*
 * Races TCP connections to the addresses of one host and hands the caller a raw descriptor or a
 * failure text. Start queues Resolve, which feeds OnResolved either a literal address or the
 * resolver's answer; StartNext then opens one socket at a time, driven by the m_delay timer or by
 * OnFailed when nothing else is running. Either outcome ends in Settle, which queues the call of
 * `done`. m_settled is set once and never cleared, so a connector serves a single connection, and
 * the slots and callbacks test it first to ignore late events.
 */
#include "Tracking/NorvexTracker/Tracker/TcpConnector_p.h"

#include <QHostInfo>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace Norvex::Tracking {

TcpConnector::Resolver TcpConnector::SystemResolver()
{
    return [](const QString& host, QObject* context, Resolved resolved) {
        QHostInfo::lookupHost(host, context, [resolved = std::move(resolved)](const QHostInfo& info) {
            // A lookup can succeed with an empty list; that counts as a failure too, so the caller
            // gets a text in both cases.
            if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
                resolved({}, info.error() == QHostInfo::NoError ? QStringLiteral("Host not found")
                                                                : info.errorString());
                return;
            }
            resolved(info.addresses(), QString());
        });
    };
}

// For example, v4a, v4b, v6a, v4a comes out as v6a, v4a, v4b: the repeat is dropped and the longer
// family fills the tail.
TcpConnector::Addresses TcpConnector::Interleave(const Addresses& addresses)
{
    Addresses v6;
    Addresses v4;
    for (const QHostAddress& address : addresses) {
        Addresses& family = address.protocol() == QAbstractSocket::IPv6Protocol ? v6 : v4;
        if (!v6.contains(address) && !v4.contains(address))
            family.append(address);
    }
    Addresses ordered;
    for (int i = 0; i < v6.size() || i < v4.size(); ++i) {
        if (i < v6.size())
            ordered.append(v6.at(i));
        if (i < v4.size())
            ordered.append(v4.at(i));
    }
    return ordered;
}

TcpConnector::TcpConnector(const QString& host, quint16 port, Resolver resolver, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_port(port)
    , m_resolver(resolver ? std::move(resolver) : SystemResolver())
{
    m_delay.setSingleShot(true);
    m_delay.setTimerType(Qt::PreciseTimer);
    connect(&m_delay, &QTimer::timeout, this, &TcpConnector::StartNext);
}

TcpConnector::~TcpConnector()
{
    // Child sockets are deleted only later, by QObject; cancelling here disconnects them first and
    // closes a descriptor nobody has taken.
    Cancel();
}

void TcpConnector::Start(Done done)
{
    m_done = std::move(done);
    // From the event loop, so that no outcome can reach the caller before Start returns.
    QMetaObject::invokeMethod(this, [this] { Resolve(); }, Qt::QueuedConnection);
}

void TcpConnector::Cancel()
{
    m_settled = true;
    // With m_done empty and m_pending at -1, a hand-over already queued by Settle finds nothing to
    // do.
    m_done = nullptr;
    m_delay.stop();
    DropAttempts();
    if (m_pending >= 0) {
        ::close(static_cast<int>(m_pending));
        m_pending = -1;
    }
}

void TcpConnector::Resolve()
{
    if (m_settled)
        return;
    QHostAddress literal;
    // A literal goes straight to OnResolved, so the resolver never sees it.
    if (literal.setAddress(m_host)) {
        OnResolved({literal}, QString());
        return;
    }
    m_resolver(m_host, this, [this](const Addresses& addresses, const QString& failure) {
        OnResolved(addresses, failure);
    });
}

void TcpConnector::OnResolved(const Addresses& addresses, const QString& failure)
{
    if (m_settled)
        return;
    m_addresses = Interleave(addresses);
    if (m_addresses.isEmpty()) {
        Settle(-1, failure.isEmpty() ? QStringLiteral("Host not found") : failure);
        return;
    }
    StartNext();
}

// With three addresses that stay silent, attempts begin at about 0, 250 and 500 ms; after the last
// one no timer is armed.
void TcpConnector::StartNext()
{
    if (m_settled || m_next >= m_addresses.size())
        return;
    const QHostAddress address = m_addresses.at(m_next++);
    auto* attempt = new QTcpSocket(this);
    attempt->setProxy(QNetworkProxy::NoProxy);
    // Listed before connecting, because OnConnected and OnFailed ignore a socket that is not in
    // m_attempts.
    m_attempts.append(attempt);
    connect(attempt, &QTcpSocket::connected, this, [this, attempt] { OnConnected(attempt); });
    connect(attempt, &QAbstractSocket::errorOccurred, this,
            [this, attempt, address] { OnFailed(attempt, address); });
    // Armed before connectToHost, so that a failure reported from inside that call finds the timer
    // running and can stop it.
    if (m_next < m_addresses.size())
        m_delay.start(AttemptDelayMs);
    attempt->connectToHost(address, m_port);
}

void TcpConnector::OnConnected(QTcpSocket* attempt)
{
    if (m_settled || !m_attempts.contains(attempt))
        return;
    // The winner's socket goes to the caller as a descriptor of its own; the attempt's object,
    // which would close it, goes with the others.
    const int descriptor = ::fcntl(static_cast<int>(attempt->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    // Without a duplicate there is nothing to hand over, so this counts as a failed attempt and
    // the remaining addresses still get their turn.
    if (descriptor < 0) {
        OnFailed(attempt, attempt->peerAddress());
        return;
    }
    Settle(descriptor, QString());
}

void TcpConnector::OnFailed(QTcpSocket* attempt, const QHostAddress& address)
{
    if (m_settled || !m_attempts.removeOne(attempt))
        return;
    const QString error = attempt->errorString();
    m_failures << address.toString() + QStringLiteral(": ") + error;
    m_errors << error;
    attempt->disconnect(this);
    attempt->deleteLater();
    // Another attempt may still win; until then m_delay alone decides when the next address
    // starts.
    if (!m_attempts.isEmpty())
        return;
    if (m_next < m_addresses.size()) {
        // Nothing left running: the next address need not wait for the delay.
        m_delay.stop();
        StartNext();
        return;
    }
    Settle(-1, Failure());
}

QString TcpConnector::Failure() const
{
    // One address, or every address failing alike: the error alone; otherwise each named.
    QStringList distinct = m_errors;
    distinct.removeDuplicates();
    if (distinct.size() == 1)
        return distinct.first();
    return m_failures.join(QStringLiteral(", "));
}

void TcpConnector::DropAttempts()
{
    for (QTcpSocket* attempt : std::as_const(m_attempts)) {
        // Disconnected before the abort, so that nothing the socket emits can reach OnFailed and
        // change m_attempts during the loop.
        attempt->disconnect(this);
        attempt->abort();
        // Possibly inside this attempt's own signal: deleted once that has returned.
        attempt->deleteLater();
    }
    m_attempts.clear();
}

void TcpConnector::Settle(qintptr descriptor, const QString& failure)
{
    m_settled = true;
    m_delay.stop();
    DropAttempts();
    // Kept in a member until the queued call runs, so that Cancel or the destructor can close it
    // in between.
    m_pending = descriptor;
    // Handed over from the event loop: this may run inside an attempt's signal, and the
    // callee may drop us.
    QMetaObject::invokeMethod(
        this,
        [this, failure] {
            // Both are moved out before the call: `done` may destroy the connector, and no member
            // is touched after it.
            const Done done = std::exchange(m_done, nullptr);
            const qintptr handed = std::exchange(m_pending, -1);
            if (done)
                done(handed, failure);
            else if (handed >= 0)
                ::close(static_cast<int>(handed));
        },
        Qt::QueuedConnection);
}

} // namespace Norvex::Tracking
