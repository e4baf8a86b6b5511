// NorvexStatistics: delivers the cached statistics documents of one product. The host starts
// it with the product's identity, the server's address and the cache folder on the command
// line; it exits with the delivery object's outcome once that reports it has finished (0: all
// delivered, or another sender is delivering the folder).
//
// Its log lines go to "NorvexStatistics.log" beside the product's cache folders (see
// SenderLogFile). Lines per document and per argument are written only at verbose level 1,
// which the environment turns on with GLOG_v=1.

#include "SenderLogFile.h"

#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"

#include <QCoreApplication>
#include <QObject>

#include <glog/logging.h>

#include <memory>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/resource.h>

namespace {

// The position of the cache folder on the command line, after the program path.
constexpr int CacheFolderArgument = 12;

} // namespace

int main(int argc, char* argv[])
{
    // The delivery object reads the command line exactly as the host wrote it, whatever the
    // application object makes of it.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);

    // A large document passes through a few big buffers one after another. Mapped on their
    // own, each goes back to the system when freed; from the heap, freed ones would stay
    // resident and add up (glibc raises its mapping threshold as big blocks are freed).
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif

    // Every document of a package, and those read ahead, are held by an open lock: with small
    // documents that is more descriptors than the common soft limit of 1024 allows, while the
    // hard limit is there for programs that need them.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    google::InitGoogleLogging(argv[0]);
    std::unique_ptr<SenderLogFile> logFile;
    if (argc > CacheFolderArgument && argv[CacheFolderArgument][0] != '\0' && FLAGS_log_dir.empty()) {
        // glog's own files would be one new file per run; ours is one bounded file per product.
        for (google::LogSeverity severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity)
            google::SetLogDestination(severity, "");
        FLAGS_logtostderr = false;
        logFile = std::make_unique<SenderLogFile>(
            SenderLogFile::PathFor(QString::fromUtf8(argv[CacheFolderArgument])));
    }
    if (!logFile || !logFile->IsOpen()) {
        logFile.reset();
        if (FLAGS_log_dir.empty())
            FLAGS_logtostderr = true;
    }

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

    // The delivery object says only how many entries it got; whoever started the program by
    // hand learns here what it wants.
    if (finished && manager.RunOutcome() == Norvex::Tracking::StatisticsManager::Outcome::BadCommandLine) {
        LOG(ERROR) << "NorvexStatistics is started by the NorvexTracker library, which gives it the product, the "
                      "statistics server and the cache folder as "
                   << CacheFolderArgument << " entries on its command line; this one has " << argc - 1
                   << ", so nothing is delivered";
    }

    logFile.reset();
    google::ShutdownGoogleLogging();
    // The run's outcome is the exit code, so a host that waits can tell delivery from failure.
    return finished ? static_cast<int>(manager.RunOutcome()) : 1;
}
