/*
 * Steers the stub program through environment variables it reads and parses the JSON lines it
 * appends to the record file. Each query rereads the whole file, and the wait functions repeat
 * such a query while they keep the event loop turning. The environment and the component
 * registration belong to the whole process, so two instances alive at once would overwrite each
 * other's settings.
 */
#include "manager/SenderStub.h"

#include "foundation/AppLocations.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdlib>

namespace {

constexpr char Component[] = "NorvexStatistics";

QList<SenderStub::Run> OfPhase(const QList<SenderStub::Run>& runs, const QString& phase)
{
    QList<SenderStub::Run> result;
    for (const SenderStub::Run& run : runs) {
        if (run.phase == phase)
            result << run;
    }
    return result;
}

template <typename Condition>
bool RunEventLoopUntil(Condition condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Checked ahead of the deadline, so a condition that already holds succeeds even with a
    // timeout of 0.
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns early when nothing is pending; the pause keeps this loop from
        // spinning.
        QThread::msleep(5);
    }
    return true;
}

} // namespace

SenderStub::SenderStub(const QString& folder)
    : m_recordPath(folder + QStringLiteral("/launches.jsonl"))
{
    ::setenv("NORVEX_STUB_RECORD", QFile::encodeName(m_recordPath).constData(), 1);
    ::unsetenv("NORVEX_STUB_EXIT");
    ::unsetenv("NORVEX_STUB_SLEEP_MS");
    Norvex::Core::AppLocations::RegisterComponent(Component, NORVEX_STUB_SENDER);
}

SenderStub::~SenderStub()
{
    Unregister();
    ::unsetenv("NORVEX_STUB_RECORD");
    ::unsetenv("NORVEX_STUB_EXIT");
    ::unsetenv("NORVEX_STUB_SLEEP_MS");
}

void SenderStub::SetExit(const QString& codeOrCrash)
{
    ::setenv("NORVEX_STUB_EXIT", codeOrCrash.toUtf8().constData(), 1);
}

void SenderStub::SetSleepMs(int ms)
{
    ::setenv("NORVEX_STUB_SLEEP_MS", QByteArray::number(ms).constData(), 1);
}

void SenderStub::Unregister()
{
    Norvex::Core::AppLocations::RegisterComponent(Component, std::string());
}

QList<SenderStub::Run> SenderStub::Runs() const
{
    QList<Run> runs;
    QFile file(m_recordPath);
    // The stub creates the file with its first record, so failing to open it counts as no runs
    // yet.
    if (!file.open(QIODevice::ReadOnly))
        return runs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // Skips the empty piece after the last newline and any line that does not parse as a JSON
        // object.
        if (object.isEmpty())
            continue;
        Run run;
        run.phase = object.value(QStringLiteral("phase")).toString();
        run.pid = static_cast<qint64>(object.value(QStringLiteral("pid")).toDouble());
        run.timeMs = static_cast<qint64>(object.value(QStringLiteral("t")).toDouble());
        for (const QJsonValue& argument : object.value(QStringLiteral("args")).toArray())
            run.arguments << argument.toString();
        for (const QJsonValue& descriptor : object.value(QStringLiteral("fds")).toArray())
            run.descriptors << descriptor.toString();
        run.proxy = object.value(QStringLiteral("proxy")).toString(QStringLiteral("<none>"));
        runs << run;
    }
    return runs;
}

QList<SenderStub::Run> SenderStub::Starts() const
{
    return OfPhase(Runs(), QStringLiteral("start"));
}

QList<SenderStub::Run> SenderStub::Ends() const
{
    return OfPhase(Runs(), QStringLiteral("end"));
}

bool SenderStub::WaitForStarts(int count, int timeoutMs) const
{
    // Counts all starts in the record, not those since the call: after one start, waiting for
    // another takes a count of 2.
    return RunEventLoopUntil([&] { return Starts().size() >= count; }, timeoutMs);
}

bool SenderStub::WaitForEnds(int count, int timeoutMs) const
{
    return RunEventLoopUntil([&] { return Ends().size() >= count; }, timeoutMs);
}

void RunEventLoopFor(int ms)
{
    // The condition never holds, so this ends only at the deadline.
    RunEventLoopUntil([] { return false; }, ms);
}
