// Takes the lock of the path given as its argument once it reads "go", answers "locked" or
// "busy", and keeps the lock until its standard input closes (or it is killed).
#include "Tracking/NorvexTracker/Tracker/LockFile.h"

#include <QString>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::fputs("ready\n", stdout);

    char line[64];
    if (!std::fgets(line, sizeof line, stdin) || std::strcmp(line, "go\n") != 0)
        return 3;
    Norvex::Tracking::LockFileGuard lock =
        Norvex::Tracking::CreateLockFile(QString::fromLocal8Bit(argv[1]));
    std::fputs(lock.IsLocked() ? "locked\n" : "busy\n", stdout);

    while (std::fgets(line, sizeof line, stdin)) {
    }
    return 0;
}
