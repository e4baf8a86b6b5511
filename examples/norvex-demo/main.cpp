// norvex-demo: a host application in a few lines. It initialises the tracker, reports some
// events and an exception, lets its event loop run, deinitialises (which waits for the
// sender program) and tells how many documents are still waiting in its cache folder, and
// why, as the library and its sender said it.

#include "norvex-demo/DemoOptions.h"
#include "norvex-demo/StderrLoggerFactory.h"

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <glog/logging.h>

#include <iostream>

namespace {

const char ProductKey[] = "norvex-demo";
const char ProductVersion[] = "1.2.0.0";

int CountDocuments(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
}

QString CacheFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/')
        + QLatin1String(ProductKey) + QLatin1Char('/') + QLatin1String(ProductVersion);
}

// The senders' log, beside the product's version folders.
QString SenderLog()
{
    return QFileInfo(CacheFolder()).dir().filePath(QStringLiteral("NorvexStatistics.log"));
}

// The last line of the senders' log written past `from` that says why something was not
// delivered, without glog's prefix; empty when there is none.
std::string LastDeliveryFailure(qint64 from)
{
    QFile log(SenderLog());
    if (!log.open(QIODevice::ReadOnly))
        return std::string();
    // A log that was rotated meanwhile starts over.
    if (log.size() >= from)
        log.seek(from);
    std::string found;
    for (const QByteArray& line : log.readAll().split('\n')) {
        for (const char* sign : {"] Settings request failed: ", "] Package not delivered: ",
                                 "] Statistics server does not allow sending"}) {
            const int at = line.indexOf(sign);
            if (at >= 0)
                found = line.mid(at + 2).toStdString();
        }
    }
    return found;
}

// The server as the demo shows it: never with a password.
std::string ShownServer(const QString& server)
{
    const QUrl url(server);
    return (url.password().isEmpty() ? server : url.toString(QUrl::RemovePassword)).toStdString();
}

// What the library and its senders said about the documents still waiting.
std::string WhyNotDelivered(const NorvexDemo::StderrLoggerFactory& loggers, qint64 logStart)
{
    const std::string note = loggers.LastNote();
    const std::string notStarted = "No sender started: ";
    if (note.rfind(notStarted, 0) == 0)
        return "no sender was started: " + note.substr(notStarted.size());
    const std::string failure = LastDeliveryFailure(logStart);
    if (!failure.empty())
        return "the sender said \"" + failure + "\" (its log: " + SenderLog().toStdString() + ")";
    return "no sender reported a failure; one may still be delivering them (its log: " + SenderLog().toStdString()
        + ")";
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

    // What the senders of this run log comes after this.
    const qint64 logStart = QFileInfo(SenderLog()).size();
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
    const QString cacheFolder = CacheFolder();
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + options.settleMs;
    const bool given = options.consent == QLatin1String("GIVEN");
    int waiting = CountDocuments(cacheFolder);
    // Nothing is coming when no sender could start, or the one waited for failed.
    const std::string note = loggers->LastNote();
    const bool hopeless = note.rfind("No sender started: ", 0) == 0 || note == "Fail send cached events!";
    while (given && !hopeless && waiting > 0 && QDateTime::currentMSecsSinceEpoch() < deadline) {
        QThread::msleep(100);
        waiting = CountDocuments(cacheFolder);
    }

    std::cout << "norvex-demo: tracked " << tracked << " events (1 AppStart, " << options.events
              << " DemoAction, 1 AppException) for " << ProductKey << " " << ProductVersion << " to "
              << ShownServer(options.server) << std::endl;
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
                  << ": " << WhyNotDelivered(*loggers, logStart) << std::endl;

    google::ShutdownGoogleLogging();
    // With consent revoked, refusing every event is the right outcome.
    return refused == 0 || options.consent == QLatin1String("REVOKED") ? 0 : 1;
}
