// NorvexStatistics: delivers the cached statistics documents of one product. The host starts
// it with the product's identity, the server's address and the cache folder on the command
// line; it exits with the delivery object's outcome once that reports it has finished (0: all
// delivered).

#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"

#include <QCoreApplication>
#include <QObject>

#include <glog/logging.h>

#include <vector>

int main(int argc, char* argv[])
{
    // The delivery object reads the command line exactly as the host wrote it, whatever the
    // application object makes of it.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);

    // Without a log folder of its own, a program started for every few events would leave a
    // log file behind each time; stderr is the default instead.
    if (FLAGS_log_dir.empty())
        FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    QCoreApplication app(argc, argv);
    Norvex::Tracking::StatisticsManager manager;

    bool finished = false;
    QObject::connect(&manager, &Norvex::Tracking::StatisticsManager::finished, &app, [&finished] {
        finished = true;
        QCoreApplication::quit();
    });

    manager.process(static_cast<int>(arguments.size()) - 1, arguments.data());
    // finished() may already have come inside process(), before a loop could be quit.
    if (!finished)
        app.exec();

    google::ShutdownGoogleLogging();
    // The run's outcome is the exit code, so a host that waits can tell delivery from failure.
    return finished ? static_cast<int>(manager.RunOutcome()) : 1;
}
