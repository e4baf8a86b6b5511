// norvex-torture-host: a host application for the torture run. It tracks its events in
// instant mode at an even pace and appends the SEQ of every event the tracker accepted to
// its acknowledgement file. The line is written only after TrackEvent has returned, so a
// host killed at any moment may leave an event stored but unacknowledged, never the reverse.
//
//   norvex-torture-host --id N --events M --seconds S [--reinit-ms T] --server URL --ack FILE
//                       --launches FILE [--refused FILE]
//   norvex-torture-host --drain --server URL --launches FILE
//   (either form also takes --unread-stderr and --wait-on-exit)
//
// With --drain it tracks nothing: it starts the sender once after initialising and once when
// deinitialising, waiting for each, so the cache folder is worked off with the run's faults off.
// Its first line on standard output is the cache folder it writes to.
//
// --unread-stderr makes its standard error a small pipe that nobody reads, as a launcher may
// leave it; the host itself then writes only fatal lines there. --wait-on-exit makes it wait
// for the sender when it deinitialises.
//
// In instant mode a steady stream of events starts the sender at its first event and then
// once per 30 s; --reinit-ms makes the host initialise its tracker again every T ms, as a host
// that reloads its modules does, and each initialisation starts a sender of its own.

#include "LaunchLogFactory.h"

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTimer>

#include <glog/logging.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

const char ProductKey[] = "norvex-torture";
const char ProductVersion[] = "3.1.4.1";

struct Options
{
    int id = 0;
    int events = 0;
    double seconds = 10;
    int reinitMs = 0;
    bool drain = false;
    bool unreadStderr = false;
    bool waitOnExit = false;
    std::string server;
    std::string ackPath;
    std::string refusedPath; // SEQs of the events TrackEvent refused, when given
    std::string launchesPath;
};

bool ParseOptions(const QStringList& arguments, Options& options, std::string& error)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const std::string option = arguments[i].toStdString();
        if (option == "--drain") {
            options.drain = true;
            continue;
        }
        if (option == "--unread-stderr") {
            options.unreadStderr = true;
            continue;
        }
        if (option == "--wait-on-exit") {
            options.waitOnExit = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            error = option + " needs a value";
            return false;
        }
        const QString value = arguments[++i];
        bool ok = true;
        if (option == "--id")
            options.id = value.toInt(&ok);
        else if (option == "--events")
            options.events = value.toInt(&ok);
        else if (option == "--seconds")
            options.seconds = value.toDouble(&ok);
        else if (option == "--reinit-ms")
            options.reinitMs = value.toInt(&ok);
        else if (option == "--server")
            options.server = value.toStdString();
        else if (option == "--ack")
            options.ackPath = value.toStdString();
        else if (option == "--refused")
            options.refusedPath = value.toStdString();
        else if (option == "--launches")
            options.launchesPath = value.toStdString();
        else {
            error = "unknown option " + option;
            return false;
        }
        if (!ok || options.events < 0 || options.seconds < 0 || options.reinitMs < 0) {
            error = option + " takes a non-negative number";
            return false;
        }
    }
    if (options.server.empty() || options.launchesPath.empty() || (!options.drain && options.ackPath.empty())) {
        error = "--server and --launches are needed, and --ack unless --drain";
        return false;
    }
    return true;
}

// One write per line on an O_APPEND descriptor: a SEQ line is whole or absent.
bool AppendLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

} // namespace

int main(int argc, char* argv[])
{
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    QCoreApplication app(argc, argv);
    // Every host of a run shares one cache folder: same organisation, name, key and version.
    QCoreApplication::setOrganizationName(QStringLiteral("NorvexTorture"));
    QCoreApplication::setApplicationName(QStringLiteral("torture-host"));

    Options options;
    std::string error;
    if (!ParseOptions(app.arguments(), options, error)) {
        std::cerr << "norvex-torture-host: " << error << std::endl;
        return 2;
    }

    const QString cacheFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/')
                                + QLatin1String(ProductKey) + QLatin1Char('/') + QLatin1String(ProductVersion);
    std::cout << "cache " << cacheFolder.toStdString() << std::endl;

    std::string settings = std::string("#PRODUCT_KEY=") + ProductKey + "#PRODUCT_NAME=Norvex Torture"
                           + "#PRODUCT_VERSION=" + ProductVersion + "#USER_ID=torture-user-"
                           + std::to_string(options.id) + "#NXSM_SENDMODE=INSTANT" + "#NXSM_SERVER_URL="
                           + options.server + "#";
    if (options.drain)
        settings += "NXSM_WAIT_FOR_SEND_ON_INITIALIZE=TRUE#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE#";
    else if (options.waitOnExit)
        settings += "NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE#";

    int unreadPipe = -1;
    if (options.unreadStderr) {
        int pipe[2];
        if (::pipe(pipe) != 0) {
            std::cerr << "norvex-torture-host: cannot make a pipe" << std::endl;
            return 2;
        }
        // One page: a few lines fill it, and every later write to it blocks for good.
        ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
        FLAGS_minloglevel = google::GLOG_FATAL;
        std::cerr.flush();
        ::dup2(pipe[1], 2);
        ::close(pipe[1]);
        unreadPipe = pipe[0]; // held open, never read
    }

    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    auto loggers = std::make_shared<NorvexTorture::LaunchLogFactory>(options.launchesPath);
    if (!tracker->Initialize(settings, Norvex::Core::Version{3, 1, 4, 1}, "torture-host", "", loggers)) {
        std::cerr << "norvex-torture-host: the tracker could not be initialised" << std::endl;
        return 1;
    }

    int ackFd = -1;
    if (!options.drain) {
        ackFd = ::open(options.ackPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (ackFd < 0) {
            std::cerr << "norvex-torture-host: cannot open " << options.ackPath << std::endl;
            return 1;
        }
    }

    int refusedFd = -1;
    if (!options.refusedPath.empty()) {
        refusedFd = ::open(options.refusedPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (refusedFd < 0) {
            std::cerr << "norvex-torture-host: cannot open " << options.refusedPath << std::endl;
            return 1;
        }
    }

    int tracked = 0;
    int acknowledged = 0;
    bool failed = false;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer sinceInit;
    sinceInit.start();
    QTimer pace;
    // The event loop must keep turning between events: it runs the initial send and the
    // throttle timer of instant mode.
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, &app, [&] {
        const double share = options.seconds > 0 ? clock.elapsed() / (options.seconds * 1000.0) : 1.0;
        const int due = std::min(options.events, static_cast<int>(options.events * share) + 1);
        if (options.reinitMs > 0 && sinceInit.elapsed() >= options.reinitMs) {
            sinceInit.restart();
            if (!tracker->Initialize(settings, Norvex::Core::Version{3, 1, 4, 1}, "torture-host", "", loggers)) {
                std::cerr << "norvex-torture-host: the tracker could not be initialised again" << std::endl;
                failed = true;
                QCoreApplication::quit();
                return;
            }
        }
        while (tracked < due) {
            const std::string seq = std::to_string(options.id) + "-" + std::to_string(tracked);
            ++tracked;
            if (!tracker->TrackEvent("TortureEvent", {{"SEQ", seq}, {"HOST", std::to_string(options.id)}})) {
                if (refusedFd >= 0 && !AppendLine(refusedFd, seq)) {
                    failed = true;
                    QCoreApplication::quit();
                    return;
                }
            } else {
                if (!AppendLine(ackFd, seq)) {
                    failed = true;
                    QCoreApplication::quit();
                    return;
                }
                ++acknowledged;
            }
        }
        if (tracked >= options.events)
            QCoreApplication::quit();
    });
    // Queued behind the initial send, which the tracker scheduled first.
    QTimer::singleShot(0, &pace, [&pace] { pace.start(); });
    app.exec();

    tracker->Deinitialize();
    tracker.reset();
    if (ackFd >= 0)
        ::close(ackFd);
    if (refusedFd >= 0)
        ::close(refusedFd);

    std::cout << "tracked " << tracked << " acknowledged " << acknowledged << std::endl;
    if (unreadPipe >= 0)
        ::close(unreadPipe);
    google::ShutdownGoogleLogging();
    return failed ? 1 : 0;
}
