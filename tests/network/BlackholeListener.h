#pragma once

#include <QHostAddress>
#include <QString>

namespace Norvex::Testing {

// A loopback address and port that takes no connection and refuses none: a listening socket
// whose one-place backlog is filled by a connection of our own and never accepted, so the
// kernel drops every further SYN, as a blackholed route does. Tries [::1] first, then
// 127.0.0.2 (Linux answers the whole of 127/8).
class BlackholeListener
{
public:
    // On `port` (taken by another server on 127.0.0.1, say: the address differs).
    explicit BlackholeListener(quint16 port);
    ~BlackholeListener();
    BlackholeListener(const BlackholeListener&) = delete;
    BlackholeListener& operator=(const BlackholeListener&) = delete;

    // False when it could not be arranged here; Why() says what failed.
    bool IsArranged() const { return m_why.isEmpty(); }
    QString Why() const { return m_why; }
    QHostAddress Address() const { return m_address; }

private:
    bool Arrange(const QHostAddress& address, quint16 port);
    void Close();

    QHostAddress m_address;
    int m_listener = -1;
    int m_filler = -1;
    QString m_why;
};

} // namespace Norvex::Testing
