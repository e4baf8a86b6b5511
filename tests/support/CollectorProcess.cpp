/*
 * Runs a program with its "serve" command as a child process and learns the port from the first
 * line it prints. The environment and error file apply when the process starts, so they are set
 * before Start. Stop asks the program to end and reports whether it did so cleanly, while Kill and
 * the destructor end it by force.
 */
#include "CollectorProcess.h"

#include <QDeadlineTimer>

CollectorProcess::CollectorProcess(QString program) : m_program(std::move(program)) {}

CollectorProcess::~CollectorProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void CollectorProcess::SetEnvironment(const QProcessEnvironment& environment)
{
    m_process.setProcessEnvironment(environment);
}

void CollectorProcess::SetErrorFile(const QString& path)
{
    m_process.setStandardErrorFile(path);
}

bool CollectorProcess::Start(const QStringList& arguments, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    m_port = 0;
    m_process.start(m_program, QStringList{QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    // An ended program writes no more; its last words may still be unread.
    while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
        m_process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    bool ok = false;
    // "8080\n" gives 8080; an empty or non-numeric line gives 0, and Start fails.
    const int port = m_process.readLine().trimmed().toInt(&ok);
    m_port = ok && port > 0 ? port : 0;
    return m_port > 0;
}

// False covers both a bad exit and a forced end; timedOut tells them apart. A program that has
// already ended is judged by its exit.
bool CollectorProcess::Stop(int timeoutMs, bool* timedOut)
{
    if (timedOut)
        *timedOut = false;
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    if (!m_process.waitForFinished(timeoutMs)) {
        if (timedOut)
            *timedOut = true;
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

void CollectorProcess::Kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished();
}

// Reading consumes the output, so a second call returns only what is new.
QString CollectorProcess::Errors()
{
    return QString::fromUtf8(m_process.readAllStandardError());
}
