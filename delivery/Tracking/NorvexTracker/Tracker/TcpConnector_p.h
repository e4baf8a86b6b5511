#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QTcpSocket;

namespace Norvex::Tracking {

// Opens one TCP connection to a host over whichever of its addresses answers first. The name
// is looked up once; the addresses are tried with the families interleaved, IPv6 first, the
// next attempt started when the one before has neither connected nor failed within
// AttemptDelayMs, the earlier ones kept running. The first to connect wins and the others are
// dropped. Without this, a name whose first address is blackholed (a half-configured IPv6
// route is the usual case) costs every request its whole time limit, however well the next
// address works.
//
// How long it may take is the caller's business: it destroys the connector (or calls Cancel)
// when its time is up.
class TcpConnector : public QObject
{
    Q_OBJECT

public:
    static constexpr int AttemptDelayMs = 250;

    using Addresses = QList<QHostAddress>;
    using Resolved = std::function<void(const Addresses& addresses, const QString& failure)>;
    // Looks `host` up and calls `resolved` once, from the event loop, unless `context` is
    // destroyed first: with the addresses, or with none and why.
    using Resolver = std::function<void(const QString& host, QObject* context, Resolved resolved)>;
    // A connected descriptor that the callee now owns, or -1 and why there is none.
    using Done = std::function<void(qintptr descriptor, const QString& failure)>;

    // The system's name service (QHostInfo).
    static Resolver SystemResolver();

    // The order of attempts: IPv6 and IPv4 taken in turn, IPv6 first, each family in the
    // order given; an address given twice is tried once.
    static Addresses Interleave(const Addresses& addresses);

    // `resolver` empty: the system's. A host that is an address literal is not looked up.
    TcpConnector(const QString& host, quint16 port, Resolver resolver, QObject* parent = nullptr);
    ~TcpConnector() override;

    // Starts; `done` is called exactly once from the event loop, never from inside Start,
    // unless the connector is cancelled or destroyed first.
    void Start(Done done);

    // Stops every attempt; `done` is not called. Safe from inside `done`.
    void Cancel();

    // The addresses in the order they are tried, once the name is resolved.
    const Addresses& Candidates() const { return m_addresses; }

private:
    void Resolve();
    void OnResolved(const Addresses& addresses, const QString& failure);
    void StartNext();
    void OnConnected(QTcpSocket* attempt);
    void OnFailed(QTcpSocket* attempt, const QHostAddress& address);
    void DropAttempts();
    void Settle(qintptr descriptor, const QString& failure);
    QString Failure() const;

    QString m_host;
    quint16 m_port;
    Resolver m_resolver;
    Done m_done;
    Addresses m_addresses;
    int m_next = 0;
    QList<QTcpSocket*> m_attempts;
    QTimer m_delay;
    // What each failed attempt met, "address: error".
    QStringList m_failures;
    QStringList m_errors;
    // A winner's descriptor between settling and handing it over; closed if nobody takes it.
    qintptr m_pending = -1;
    bool m_settled = false;
};

} // namespace Norvex::Tracking
