// A steadily used application: the tracker in this process, fed typical events at an even
// pace for a while, its launches starting the real NorvexStatistics program, which delivers to
// norvex-collector on loopback. Figures: the most documents that waited in the cache folder at
// any moment (looked at every 100 ms) next to 30 s worth of events plus one package, how many
// documents the backlog limit deleted, and how many launches the throttle made.
//
//   bench_stream --work DIR --mode INSTANT|LAZY --rate EVENTS_PER_SECOND [--seconds S]
//
// One case per run, so several cases can run side by side, each in a work folder of its own.

#include "bench/FigureReport.h"
#include "bench/TypicalEvent.h"
#include "tests/support/CollectorProcess.h"

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "foundation/AppLocations.h"
#include "foundation/ILogger.h"
#include "foundation/ILoggerFactory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

using namespace Norvex::Bench;

namespace {

constexpr char ProductKey[] = "bench-stream";
constexpr char LimitLine[] = "more than its limit of";
constexpr int BoundSeconds = 30; // the throttle's bound on a fold
constexpr int PackageLimit = 50176;

// Counts what the host's side of the library says about launches and the limit.
class CountingLogger : public Norvex::App::ILogger
{
public:
    void Log(int, const std::string& message, const Norvex::App::LogLocation&) override
    {
        if (message == "Send cached events")
            ++launched;
        else if (message.find("none launched") != std::string::npos)
            ++skipped;
        else if (message.find(LimitLine) != std::string::npos)
            ++limitLines;
        else if (message.rfind("Add event to cache ", 0) != 0)
            std::cerr << "host: " << message << std::endl;
    }
    bool IsEnabled(int) const override { return true; }

    std::atomic<int> launched{0};
    std::atomic<int> skipped{0};
    std::atomic<int> limitLines{0};
};

class CountingLoggerFactory : public Norvex::App::ILoggerFactory
{
public:
    explicit CountingLoggerFactory(std::shared_ptr<CountingLogger> logger) : m_logger(std::move(logger)) {}
    std::shared_ptr<Norvex::App::ILogger> CreateLogger(const std::string&, int) override { return m_logger; }

private:
    std::shared_ptr<CountingLogger> m_logger;
};

int DocumentsIn(const QString& folder)
{
    return static_cast<int>(QDir(folder).entryList({QStringLiteral("*.xml")}, QDir::Files).size());
}

int CountInFile(const QString& path, const char* text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<int>(file.readAll().count(text));
}

} // namespace

int main(int argc, char* argv[])
{
    google::InitGoogleLogging(argv[0]);
    QString work;
    std::string mode = "INSTANT";
    int rate = 0;
    double seconds = 90;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--work")
            work = QString::fromLocal8Bit(argv[i + 1]);
        else if (option == "--mode")
            mode = argv[i + 1];
        else if (option == "--rate")
            rate = std::atoi(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else {
            std::cerr << "bench_stream: unknown option " << option << std::endl;
            return 2;
        }
    }
    if (work.isEmpty() || rate <= 0 || seconds <= 0 || (mode != "INSTANT" && mode != "LAZY")) {
        std::cerr << "usage: bench_stream --work DIR --mode INSTANT|LAZY --rate N [--seconds S]" << std::endl;
        return 2;
    }
    QDir().mkpath(work);
    // The cache location of this run only; the sender gets the folder on its command line.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work + QStringLiteral("/cache")));
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NorvexBench"));
    QCoreApplication::setApplicationName(QStringLiteral("bench-stream"));

    const QString bin = QCoreApplication::applicationDirPath();
    Norvex::Core::AppLocations::RegisterComponent("NorvexStatistics", (bin + QStringLiteral("/NorvexStatistics")).toStdString());
    CollectorProcess collector(bin + QStringLiteral("/norvex-collector"));
    collector.SetErrorFile(work + QStringLiteral("/collector.log"));
    const QString database = work + QStringLiteral("/collector.sqlite");
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(database + QLatin1String(suffix));
    if (!collector.Start({QStringLiteral("--db"), database})) {
        std::cerr << "bench_stream: norvex-collector did not start: " << collector.StartError().toStdString() << std::endl;
        return 1;
    }

    const std::string caseName = "steady stream, " + mode + ", " + std::to_string(rate) + " events/s for "
        + std::to_string(static_cast<int>(seconds)) + " s";
    const std::string settings = "#PRODUCT_KEY=" + std::string(ProductKey) + "#PRODUCT_NAME="
        + TypicalEvent::ProductName + "#PRODUCT_VERSION=" + TypicalEvent::ProductVersion + "#USER_ID=bench-user"
        + "#NXSM_SENDMODE=" + mode + "#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE#NXSM_SERVER_URL="
        + collector.Url().toStdString() + "#";
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/')
        + QLatin1String(ProductKey) + QLatin1Char('/') + QLatin1String(TypicalEvent::ProductVersion);
    const auto logger = std::make_shared<CountingLogger>();
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (!tracker->Initialize(settings, Norvex::Core::Version{4, 2, 1, 0}, TypicalEvent::ModuleName, "",
                             std::make_shared<CountingLoggerFactory>(logger))) {
        std::cerr << "bench_stream: the tracker could not be initialised" << std::endl;
        return 1;
    }

    // Looked at from a thread of its own, so the host's event loop keeps its pace.
    std::atomic<bool> running{true};
    std::atomic<int> mostWaiting{0};
    std::thread watcher([&] {
        while (running) {
            const int waiting = DocumentsIn(folder);
            int most = mostWaiting;
            while (waiting > most && !mostWaiting.compare_exchange_weak(most, waiting)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    const int events = static_cast<int>(rate * seconds);
    const std::map<std::string, std::string> parameters = TypicalEvent::HostParameters();
    int tracked = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer pace;
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, &app, [&] {
        const int due = std::min(events, static_cast<int>(events * (clock.elapsed() / (seconds * 1000.0))) + 1);
        while (tracked < due) {
            tracker->TrackEvent(TypicalEvent::Name, parameters);
            ++tracked;
        }
        if (tracked >= events && clock.elapsed() >= seconds * 1000)
            QCoreApplication::quit();
    });
    QTimer::singleShot(0, &pace, [&pace] { pace.start(); });
    app.exec();
    const int launchedWhileRunning = logger->launched + logger->skipped;
    const int waitingAtTheEnd = DocumentsIn(folder);
    tracker->Deinitialize();
    running = false;
    watcher.join();

    // Whatever the last senders still do, they end with the folder empty.
    const QDeadlineTimer deadline(120000);
    while (DocumentsIn(folder) > 0 && !deadline.hasExpired())
        QThread::msleep(100);
    const int left = DocumentsIn(folder);
    collector.Stop();

    const int documentBytes = TypicalEvent::Document(0).size();
    const int perPackage = (PackageLimit - 1) / documentBytes;
    const int bound = BoundSeconds * rate + perPackage;
    const int deleted = logger->limitLines
        + CountInFile(QFileInfo(folder).path() + QStringLiteral("/NorvexStatistics.log"), LimitLine);
    FigureReport report;
    report.AddValue(caseName + ": most documents waiting", mostWaiting, "docs", FigureReport::Bound::AtMost, bound,
                    std::to_string(BoundSeconds) + " s of events + " + std::to_string(perPackage)
                        + " in a package of " + std::to_string(documentBytes) + "-byte documents; "
                        + std::to_string(waitingAtTheEnd) + " waited at the end");
    report.AddValue(caseName + ": trims by the backlog limit", deleted, "lines", FigureReport::Bound::AtMost, 0);
    report.AddValue(caseName + ": launches while running", launchedWhileRunning, "launches", FigureReport::Bound::None,
                    0,
                    std::to_string(logger->skipped) + " of them left to a sender at work; "
                        + std::to_string(tracked) + " events, " + std::to_string(left) + " left undelivered");
    report.Print(std::cout);
    return report.AllMet() && left == 0 ? 0 : 1;
}
