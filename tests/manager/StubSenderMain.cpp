// Stands in for the sender program: appends one JSON line per run to the file named by
// NORVEX_STUB_RECORD ("start" with the arguments, then "end" just before it exits), sleeps
// NORVEX_STUB_SLEEP_MS milliseconds in between, then exits with NORVEX_STUB_EXIT (a number,
// or "crash" to die by a signal). The start line also names what its standard streams are and
// which other descriptors it was given, and the proxy choice its environment carries.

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

#include <dirent.h>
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

QString Target(const QByteArray& link)
{
    char target[4096];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    return length > 0 ? QString::fromLocal8Bit(target, static_cast<int>(length)) : QStringLiteral("closed");
}

// Standard input, output and error, then every other open descriptor, as "N:target".
QJsonArray Descriptors()
{
    QJsonArray descriptors;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return descriptors;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own)
            continue;
        descriptors.append(QStringLiteral("%1:%2").arg(fd).arg(Target(QByteArray("/proc/self/fd/") + entry->d_name)));
    }
    ::closedir(folder);
    return descriptors;
}

} // namespace

int main(int argc, char* argv[])
{
    QJsonObject start = Line("start");
    QJsonArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));
    start.insert(QStringLiteral("args"), arguments);
    start.insert(QStringLiteral("fds"), Descriptors());
    if (qEnvironmentVariableIsSet("NORVEX_SENDER_PROXY"))
        start.insert(QStringLiteral("proxy"), qEnvironmentVariable("NORVEX_SENDER_PROXY"));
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
