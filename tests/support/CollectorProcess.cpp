#include "CollectorProcess.h"

namespace {

constexpr int ProcessTimeoutMs = 90000;

} // namespace

CollectorProcess::CollectorProcess(QString program) : m_program(std::move(program)) {}

CollectorProcess::~CollectorProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool CollectorProcess::Start(const QStringList& arguments)
{
    m_process.start(m_program, QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    if (!m_process.waitForStarted(ProcessTimeoutMs))
        return false;
    while (!m_process.canReadLine() && m_process.waitForReadyRead(ProcessTimeoutMs)) {
    }
    m_port = m_process.readLine().trimmed().toInt();
    return m_port > 0;
}

bool CollectorProcess::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    return m_process.waitForFinished(ProcessTimeoutMs) && m_process.exitStatus() == QProcess::NormalExit
           && m_process.exitCode() == 0;
}

QString CollectorProcess::Errors()
{
    return QString::fromUtf8(m_process.readAllStandardError());
}
