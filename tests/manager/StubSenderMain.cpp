// Stands in for the sender program: appends one JSON line per run to the file named by
// NORVEX_STUB_RECORD ("start" with the arguments, then "end" just before it exits), sleeps
// NORVEX_STUB_SLEEP_MS milliseconds in between, then exits with NORVEX_STUB_EXIT (a number,
// or "crash" to die by a signal).

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace {

void Record(const QJsonObject& line)
{
    const QByteArray path = qgetenv("NORVEX_STUB_RECORD");
    if (path.isEmpty())
        return;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // One write per line, so concurrent runs never interleave within a line.
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

QJsonObject Line(const char* phase)
{
    QJsonObject line;
    line.insert(QStringLiteral("phase"), QLatin1String(phase));
    line.insert(QStringLiteral("pid"), static_cast<qint64>(::getpid()));
    line.insert(QStringLiteral("t"), QDateTime::currentMSecsSinceEpoch());
    return line;
}

} // namespace

int main(int argc, char* argv[])
{
    QJsonObject start = Line("start");
    QJsonArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));
    start.insert(QStringLiteral("args"), arguments);
    Record(start);

    const int sleepMs = qEnvironmentVariableIntValue("NORVEX_STUB_SLEEP_MS");
    if (sleepMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));

    Record(Line("end"));

    const QByteArray exit = qgetenv("NORVEX_STUB_EXIT");
    if (exit == "crash")
        ::raise(SIGKILL);
    return exit.isEmpty() ? 0 : std::atoi(exit.constData());
}
