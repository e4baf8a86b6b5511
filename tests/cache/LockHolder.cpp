// Takes the lock of the path given as its argument once it reads "go", answers "locked" or
// "busy", and keeps the lock until its standard input closes (or it is killed). With --flock
// it holds an exclusive flock on the file itself instead, as an appender of a shared file does;
// with --document it takes the lock of a document as a sender does to deliver it.
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>

int main(int argc, char* argv[])
{
    const bool flockFile = argc == 3 && std::strcmp(argv[1], "--flock") == 0;
    const bool document = argc == 3 && std::strcmp(argv[1], "--document") == 0;
    if (argc != 2 && !flockFile && !document)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[argc - 1]);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::fputs("ready\n", stdout);

    char line[64];
    if (!std::fgets(line, sizeof line, stdin) || std::strcmp(line, "go\n") != 0)
        return 3;
    bool locked = false;
    Norvex::Tracking::LockFileGuard lock;
    if (flockFile) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; // kept open until we end
    } else if (document) {
        lock = Norvex::Tracking::LockFileGuard::TakeDocument(path);
        locked = lock.IsLocked();
    } else {
        lock = Norvex::Tracking::CreateLockFile(path);
        locked = lock.IsLocked();
    }
    std::fputs(locked ? "locked\n" : "busy\n", stdout);

    while (std::fgets(line, sizeof line, stdin)) {
    }
    return 0;
}
