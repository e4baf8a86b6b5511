#include "bench/ProxyThread.h"

#include "tests/support/TestProxy.h"

#include <QMetaObject>

namespace Norvex::Bench {

ProxyThread::ProxyThread()
{
    m_thread.start();
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            m_proxy = new Norvex::Testing::TestProxy;
            m_port = m_proxy->IsListening() ? m_proxy->Port() : 0;
        },
        Qt::BlockingQueuedConnection);
}

ProxyThread::~ProxyThread()
{
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            delete m_proxy;
            delete m_context;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QString ProxyThread::Url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

} // namespace Norvex::Bench
