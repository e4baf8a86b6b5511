// Stores events from eight threads into a cache of its own with a shared dump file, so a
// test can race two such processes on one dump file.
//   cache_dump_appender <dump path> <tag> <events per thread>
// Prints "ready", starts on "go", prints "done" and exits 0 when every store succeeded.
#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"

#include <QString>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace Norvex::Tracking;

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    const QString tag = QString::fromLocal8Bit(argv[2]);
    const int perThread = std::atoi(argv[3]);
    NorvexSoftwareStatisticsInitParams params;
    params.productKey = QStringLiteral("dump-appender-") + tag;
    params.productVersion = QStringLiteral("1.0.0.0");
    params.cacheLimit = 0;
    EventCache cache(params);
    cache.SetDumpFilePath(QString::fromLocal8Bit(argv[1]));

    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::fputs("ready\n", stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin) || std::strcmp(line, "go\n") != 0)
        return 3;

    constexpr int Threads = 8;
    std::atomic<int> waiting{Threads};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0) {
            }
            for (int i = 0; i < perThread; ++i) {
                auto event = QSharedPointer<TraceableEvent>::create(QStringLiteral("P%1T%2").arg(tag).arg(t));
                event->SetParameter(QStringLiteral("i"), QString::number(i));
                // Sizes that vary and span pages, so writes of different lengths meet.
                event->SetParameter(QStringLiteral("bulk"), QString(1000 + (i * 577 + t * 131) % 9000, QLatin1Char('a' + t)));
                QString dumpError;
                if (!cache.Store(event, nullptr, &dumpError) || !dumpError.isEmpty())
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::fputs("done\n", stdout);
    return failures.load() == 0 ? 0 : 1;
}
