// A host program for end-to-end runs: initialises the tracker through the shared library,
// tracks N numbered events and deinitialises, which waits for the sender program.
//
//   norvex-e2e-host --server URL [--events N] [--mode INSTANT|LAZY] [--loop-ms MS]
//                   [--seconds S] [--cache-limit N] [--ca-bundle FILE] [--host-log 1]
//
// With --seconds the events are spread evenly over S seconds, the event loop running in
// between, as in an application used steadily; "deinitializing" is printed just before the
// tracker is deinitialised. Prints "cache-folder=<path>" and "tracked=<n>" on stdout; with
// --host-log 1 also the library's host-side log lines, as "host-log: <message>".

#include "E2eHostLoggerFactory.h"
#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <iostream>

namespace {

const char ProductKey[] = "e2e-key";
const char ProductVersion[] = "3.1.0.0";

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NorvexE2E"));
    QCoreApplication::setApplicationName(QStringLiteral("norvex-e2e-host"));

    std::string server;
    std::string mode = "INSTANT";
    int events = 1;
    int loopMs = 0;
    double seconds = 0;
    std::string cacheLimit;
    std::string caBundle;
    bool hostLog = false;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString option = arguments[i];
        const QString value = arguments[i + 1];
        if (option == QLatin1String("--server"))
            server = value.toStdString();
        else if (option == QLatin1String("--events"))
            events = value.toInt();
        else if (option == QLatin1String("--mode"))
            mode = value.toStdString();
        else if (option == QLatin1String("--loop-ms"))
            loopMs = value.toInt();
        else if (option == QLatin1String("--seconds"))
            seconds = value.toDouble();
        else if (option == QLatin1String("--cache-limit"))
            cacheLimit = value.toStdString();
        else if (option == QLatin1String("--ca-bundle"))
            caBundle = value.toStdString();
        else if (option == QLatin1String("--host-log"))
            hostLog = value == QLatin1String("1");
        else {
            std::cerr << "norvex-e2e-host: unknown option " << option.toStdString() << std::endl;
            return 2;
        }
    }
    if (server.empty()) {
        std::cerr << "norvex-e2e-host: --server URL is needed" << std::endl;
        return 2;
    }

    const std::string settings = std::string("#PRODUCT_KEY=") + ProductKey + "#PRODUCT_NAME=End To End"
                                 + "#PRODUCT_VERSION=" + ProductVersion + "#USER_ID=e2e-user"
                                 + "#NXSM_SENDMODE=" + mode + "#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE"
                                 + "#NXSM_SERVER_URL=" + server + "#"
                                 + (caBundle.empty() ? std::string() : "NXSM_CA_BUNDLE=" + caBundle + "#")
                                 + (cacheLimit.empty() ? std::string() : "NXSM_CACHE_LIMIT=" + cacheLimit + "#");
    const auto loggers = hostLog ? std::make_shared<E2eHostLoggerFactory>() : nullptr;
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (!tracker->Initialize(settings, Norvex::Core::Version{3, 1}, "e2e-module", "", loggers)) {
        std::cerr << "norvex-e2e-host: the tracker could not be initialised" << std::endl;
        return 1;
    }
    std::cout << "cache-folder=" << QStandardPaths::writableLocation(QStandardPaths::CacheLocation).toStdString()
              << "/" << ProductKey << "/" << ProductVersion << std::endl;

    int tracked = 0;
    int next = 0;
    const auto track = [&] {
        const int i = next++;
        if (tracker->TrackEvent("E2eEvent", {{"index", std::to_string(i)}, {"label", "event & <" + std::to_string(i) + ">"}}))
            ++tracked;
    };
    if (seconds > 0) {
        QElapsedTimer clock;
        clock.start();
        QTimer pace;
        pace.setInterval(1);
        QObject::connect(&pace, &QTimer::timeout, &app, [&] {
            const int due = std::min(events, static_cast<int>(events * (clock.elapsed() / (seconds * 1000.0))) + 1);
            while (next < due)
                track();
            if (next >= events && clock.elapsed() >= seconds * 1000)
                QCoreApplication::quit();
        });
        // Behind the initial send, which the tracker queued first.
        QTimer::singleShot(0, &pace, [&pace] { pace.start(); });
        app.exec();
    }
    while (next < events)
        track();
    if (loopMs > 0) {
        QTimer::singleShot(loopMs, &app, &QCoreApplication::quit);
        app.exec();
    }
    std::cout << "deinitializing" << std::endl;
    tracker->Deinitialize();
    std::cout << "tracked=" << tracked << std::endl;
    return tracked == events ? 0 : 1;
}
