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

#include <glog/logging.h>

#include <iostream>
#include <string>

namespace {

const char ProductKey[] = "norvex-demo";
const char ProductVersion[] = "1.2.0.0";

int CountDocuments(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files).size();
}

// "1 event", "12 events".
std::string Count(int n, const char* noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// "12 events (1 AppStart, 10 DemoAction, 1 AppException)"; the names are the events', so they
// stay as they are.
std::string Kinds(const int (&counts)[3])
{
    return Count(counts[0] + counts[1] + counts[2], "event") + " (" + std::to_string(counts[0]) + " AppStart, "
           + std::to_string(counts[1]) + " DemoAction, " + std::to_string(counts[2]) + " AppException)";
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

const char NotStarted[] = "No sender started: ";
// Said once, at Initialize; no launch says more.
const char ProxyUnusable[] = "Events are stored but not sent until the proxy is usable: ";

// What the library said when it started no sender at all, without the "No sender started: "
// lead; empty when it did not say so.
std::string WhyNoSender(const std::string& note)
{
    if (note.rfind(NotStarted, 0) == 0)
        return note.substr(sizeof NotStarted - 1);
    if (note.rfind(ProxyUnusable, 0) == 0)
        return note;
    return std::string();
}

// What the library and its senders said about the documents still waiting.
std::string WhyNotDelivered(const NorvexDemo::StderrLoggerFactory& loggers, qint64 logStart)
{
    const std::string noSender = WhyNoSender(loggers.LastNote());
    if (!noSender.empty())
        return "no sender was started: " + noSender;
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

    // What was tracked and what was refused, by kind: AppStart, DemoAction, AppException.
    int tracked[3] = {0, 0, 0};
    int refused[3] = {0, 0, 0};
    const auto count = [&](int kind, bool ok) { ++(ok ? tracked : refused)[kind]; };

    count(0, tracker->TrackEvent("AppStart", {}));
    const char* const actions[] = {"open", "edit", "export"};
    for (int i = 1; i <= options.events; ++i) {
        count(1, tracker->TrackEvent("DemoAction", {{"index", std::to_string(i)},
                                                    {"action", actions[i % 3]},
                                                    {"duration_ms", std::to_string(i * 37 % 1000)},
                                                    {"note", "size < 5 & \"big\""}}));
    }
    count(2, tracker->TrackException("AppException", "what", "simulated failure in the demo"));

    // The tracker's first delivery and its throttle timer run on this loop.
    QTimer::singleShot(options.loopMs, &app, &QCoreApplication::quit);
    app.exec();

    const bool given = options.consent == QLatin1String("GIVEN");
    const bool revoked = options.consent == QLatin1String("REVOKED");
    if (!options.quiet)
        std::cerr << "norvex-demo: deinitialising" << (given ? "; this waits for the sender program" : "")
                  << std::endl;
    tracker->Deinitialize();
    tracker.reset();

    // Senders started earlier may still be delivering; give them a moment to finish.
    const QString cacheFolder = CacheFolder();
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + options.settleMs;
    int waiting = CountDocuments(cacheFolder);
    // Nothing is coming when no sender could start, or the one waited for failed.
    const std::string note = loggers->LastNote();
    const bool hopeless = !WhyNoSender(note).empty() || note == "Fail send cached events!";
    while (given && !hopeless && waiting > 0 && QDateTime::currentMSecsSinceEpoch() < deadline) {
        QThread::msleep(100);
        waiting = CountDocuments(cacheFolder);
    }

    const std::string product = std::string(ProductKey) + " " + ProductVersion;
    const std::string server = NorvexDemo::DemoOptions::Shown(options.server).toStdString();
    const std::string folder = cacheFolder.toStdString();
    const int trackedCount = tracked[0] + tracked[1] + tracked[2];
    const int refusedCount = refused[0] + refused[1] + refused[2];
    bool ok = true;
    if (revoked) {
        // Nothing may be stored, let alone sent: every event is refused and the folder stays empty.
        ok = trackedCount == 0 && waiting == 0;
        if (ok)
            std::cout << "norvex-demo: consent is revoked: the tracker refused " << Kinds(refused) << " for "
                      << product << "; nothing was stored and nothing was sent to " << server << std::endl;
        if (trackedCount > 0)
            std::cout << "norvex-demo: consent is revoked, yet the tracker took " << Kinds(tracked) << std::endl;
        if (waiting > 0)
            std::cout << "norvex-demo: consent is revoked, yet " << Count(waiting, "document") << " "
                      << (waiting == 1 ? "is" : "are") << " in " << folder << std::endl;
    } else {
        std::cout << "norvex-demo: tracked " << Kinds(tracked) << " for " << product
                  << (given ? " to " + server : "; consent is pending, so nothing was sent to " + server) << std::endl;
        if (refusedCount > 0) {
            std::cout << "norvex-demo: the tracker refused " << Kinds(refused) << "; see its log lines" << std::endl;
            ok = false;
        }
        if (!given)
            std::cout << "norvex-demo: " << Count(waiting, "document") << " " << (waiting == 1 ? "waits" : "wait")
                      << " in " << folder << " until consent is given" << std::endl;
        else if (waiting == 0 && trackedCount == 0)
            std::cout << "norvex-demo: nothing was stored, so nothing went to the server" << std::endl;
        else if (waiting == 0)
            std::cout << "norvex-demo: the cache folder is empty: every document went to the server" << std::endl;
        else {
            // A script that runs the demo must not read "delivered" from events left behind.
            std::cout << "norvex-demo: " << Count(waiting, "document") << " " << (waiting == 1 ? "is" : "are")
                      << " still waiting in " << folder << ": " << WhyNotDelivered(*loggers, logStart) << std::endl;
            ok = false;
        }
    }

    google::ShutdownGoogleLogging();
    return ok ? 0 : 1;
}
