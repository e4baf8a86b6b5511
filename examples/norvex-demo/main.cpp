// norvex-demo: a host application in a few lines. It initialises the tracker, reports some
// events and an exception, lets its event loop run, deinitialises (which waits for the
// sender program) and tells how many documents are still waiting in its cache folder.

#include "norvex-demo/DemoOptions.h"
#include "norvex-demo/StderrLoggerFactory.h"

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <glog/logging.h>

#include <iostream>

namespace {

const char ProductKey[] = "norvex-demo";
const char ProductVersion[] = "1.2.0.0";

int CountDocuments(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
}

} // namespace

int main(int argc, char* argv[])
{
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    QCoreApplication app(argc, argv);
    // The cache folder lies under the user's cache location for this organisation and name.
    QCoreApplication::setOrganizationName(QStringLiteral("Norvex"));
    QCoreApplication::setApplicationName(QStringLiteral("norvex-demo"));

    NorvexDemo::DemoOptions options;
    QString error;
    if (!options.Parse(app.arguments(), error)) {
        std::cerr << "norvex-demo: " << error.toStdString() << "\n" << NorvexDemo::DemoOptions::Usage().toStdString();
        return 2;
    }
    if (options.help) {
        std::cout << NorvexDemo::DemoOptions::Usage().toStdString();
        return 0;
    }
    if (options.quiet)
        FLAGS_minloglevel = google::GLOG_ERROR;

    const std::string settings = std::string("#PRODUCT_KEY=") + ProductKey + "#PRODUCT_NAME=Norvex Demo"
                                 + "#PRODUCT_VERSION=" + ProductVersion + "#USER_ID=demo-user@example.invalid"
                                 + "#NXSM_SENDMODE=" + options.sendMode.toStdString()
                                 + "#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE"
                                 + "#NXSM_CONSENT=" + options.consent.toStdString()
                                 + "#NXSM_SERVER_URL=" + options.server.toStdString() + "#";

    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    auto loggers = std::make_shared<NorvexDemo::StderrLoggerFactory>(options.quiet ? -1 : 2);
    if (!tracker->Initialize(settings, Norvex::Core::Version{1, 2, 0, 0}, "norvex-demo", "", loggers)) {
        std::cerr << "norvex-demo: the tracker could not be initialised" << std::endl;
        return 1;
    }

    int tracked = 0;
    int refused = 0;
    const auto count = [&](bool ok) { ok ? ++tracked : ++refused; };

    count(tracker->TrackEvent("AppStart", {}));
    const char* const actions[] = {"open", "edit", "export"};
    for (int i = 1; i <= options.events; ++i) {
        count(tracker->TrackEvent("DemoAction", {{"index", std::to_string(i)},
                                                 {"action", actions[i % 3]},
                                                 {"duration_ms", std::to_string(i * 37 % 1000)},
                                                 {"note", "size < 5 & \"big\""}}));
    }
    count(tracker->TrackException("AppException", "what", "simulated failure in the demo"));

    // The tracker's first delivery and its throttle timer run on this loop.
    QTimer::singleShot(options.loopMs, &app, &QCoreApplication::quit);
    app.exec();

    if (!options.quiet)
        std::cerr << "norvex-demo: deinitialising; this waits for the sender program" << std::endl;
    tracker->Deinitialize();
    tracker.reset();

    // Senders started earlier may still be delivering; give them a moment to finish.
    const QString cacheFolder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/')
                                + QLatin1String(ProductKey) + QLatin1Char('/') + QLatin1String(ProductVersion);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + options.settleMs;
    const bool given = options.consent == QLatin1String("GIVEN");
    int waiting = CountDocuments(cacheFolder);
    while (given && waiting > 0 && QDateTime::currentMSecsSinceEpoch() < deadline) {
        QThread::msleep(100);
        waiting = CountDocuments(cacheFolder);
    }

    std::cout << "norvex-demo: tracked " << tracked << " events (1 AppStart, " << options.events
              << " DemoAction, 1 AppException) for " << ProductKey << " " << ProductVersion << " to "
              << options.server.toStdString() << std::endl;
    if (refused > 0)
        std::cout << "norvex-demo: the tracker refused " << refused << " events"
                  << (options.consent == QLatin1String("REVOKED") ? ": consent is revoked, nothing is stored" : "")
                  << std::endl;
    if (options.consent == QLatin1String("PENDING"))
        std::cout << "norvex-demo: consent is pending: " << waiting << " documents wait in "
                  << cacheFolder.toStdString() << " until it is given" << std::endl;
    else if (waiting == 0)
        std::cout << "norvex-demo: the cache folder is empty: every document went to the server" << std::endl;
    else
        std::cout << "norvex-demo: " << waiting << " documents are still waiting in " << cacheFolder.toStdString()
                  << "; a later run delivers them" << std::endl;

    google::ShutdownGoogleLogging();
    // With consent revoked, refusing every event is the right outcome.
    return refused == 0 || options.consent == QLatin1String("REVOKED") ? 0 : 1;
}
