#pragma once

#include <QThread>

namespace Norvex::Testing {
class TestProxy;
}

namespace Norvex::Bench {

// The tests' HTTP proxy on a thread of its own, so it relays while the bench's own thread
// waits for the sender program.
class ProxyThread
{
public:
    ProxyThread();
    ~ProxyThread();
    ProxyThread(const ProxyThread&) = delete;
    ProxyThread& operator=(const ProxyThread&) = delete;

    bool IsListening() const { return m_port != 0; }
    // "http://127.0.0.1:<port>".
    QString Url() const;

private:
    QThread m_thread;
    QObject* m_context = nullptr; // lives on m_thread
    Norvex::Testing::TestProxy* m_proxy = nullptr;
    quint16 m_port = 0;
};

} // namespace Norvex::Bench
