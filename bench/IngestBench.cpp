// Ingest: norvex-collector on each store under 1, 16, 64 and 256 keep-alive clients posting
// typical packages, next to its floors measured in the same run: the same HTTP load against a
// trivial server, and raw inserts of the same rows in the batches the collector formed.
// Every acknowledged event is counted in the store afterwards. One line per store and client
// count, with meets or misses against the targets.
//
//   bench_ingest --work DIR [--clickhouse-server PROGRAM] [--seconds N] [--store sqlite|clickhouse] [--clients N]
//                [--batch-wait MS]
//
// --store and --clients narrow the run to one store or one client count, for comparing two
// builds point by point; --batch-wait is given to the collector. Each post is another user's
// package with the ids senders give its events, as a sender posts a user's documents once.

#include "bench/BenchFolder.h"
#include "bench/TypicalEvent.h"
#include "tests/clickhouse/ClickHouseServer.h"
#include "tests/support/CollectorProcess.h"

#include "collector/ClickHouseStore.h"
#include "collector/ClickHouseUsage.h"
#include "collector/ConnectionPool.h"
#include "collector/EventStore.h"
#include "collector/PackageParser.h"
#include "collector/SqliteUsage.h"
#include "collector/UsageCounts.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QRegularExpression>

#include <glog/logging.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace Norvex::Bench;
using namespace Norvex::Collector;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ClientCounts[] = {1, 16, 64, 256};
constexpr char Opening[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">";
constexpr std::size_t PackageLimit = 50176; // what a sender puts in one package at most
constexpr double ClickHouseTarget = 250000; // events/s at 64 clients
constexpr double FloorShare = 0.5;
constexpr double P99TargetMs = 1000;       // at 256 clients

std::string TypicalPackage()
{
    std::string body = Opening;
    for (int i = 0;; ++i) {
        const QByteArray document = TypicalEvent::Document(i);
        if (body.size() + static_cast<std::size_t>(document.size()) + 10 >= PackageLimit)
            break;
        body += document.toStdString();
    }
    return body + "</package>";
}

struct Load
{
    double eventsPerSecond = 0;
    double p99Ms = 0;
    qint64 acknowledged = 0; // events answered 200
    qint64 refused = 0;      // packages answered 503
    qint64 failed = 0;       // packages with any other outcome
};

// What makes each post another user's package, as senders send them: the user's digest
// (`huid` in `body`) and the events' ids.
struct Sender
{
    std::string body;
    std::vector<std::size_t> huidAt; // where `body` holds the user's digest
    std::size_t huidLength = 0;
    int events = 0;

    Sender(const std::string& typical, const std::string& huid, int count) : body(typical), huidLength(huid.size()), events(count)
    {
        for (std::size_t at = body.find(huid); at != std::string::npos; at = body.find(huid, at + huid.size()))
            huidAt.push_back(at);
    }

    // The post `post` of client `client`: its own user, its own event ids.
    httplib::Headers Next(int client, qint64 post)
    {
        char digest[64];
        std::snprintf(digest, sizeof digest, "%08x%016llx%016x", static_cast<unsigned>(client),
                      static_cast<unsigned long long>(post), 0u);
        std::string user(digest);
        user.resize(huidLength, '0');
        for (std::size_t at : huidAt)
            body.replace(at, huidLength, user);
        std::string ids;
        for (int e = 0; e < events; ++e) {
            char id[40];
            std::snprintf(id, sizeof id, "%s%08x%016llx%08x", e ? "," : "", static_cast<unsigned>(client),
                          static_cast<unsigned long long>(post), static_cast<unsigned>(e));
            ids += id;
        }
        return {{"X-Norvex-Event-Ids", ids}};
    }
};

// `clients` keep-alive connections posting `body` for `seconds`, as senders of `key` would,
// each post another user's (its digest `huid` replaced) with ids for its events.
Load Drive(int port, int clients, const std::string& key, const std::string& body, const std::string& huid, int events,
           int seconds)
{
    const std::string target = "/index.php?key=" + key + "&version=4.2.1.0&tracker=1.0.0.0&cur_time_local=2024-05-01T12:00:00";
    std::atomic<qint64> acknowledged{0};
    std::atomic<qint64> refused{0};
    std::atomic<qint64> failed{0};
    std::mutex mutex;
    std::vector<double> latencies;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    static std::atomic<int> runs{0};
    const int run = runs++;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Sender sender(body, huid, events);
            qint64 post = 0;
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true); // as Qt sends: head and body without waiting for an ack
            client.set_read_timeout(15, 0);
            std::vector<double> own;
            while (Clock::now() < end) {
                const httplib::Headers headers = sender.Next(run * 4096 + c, post++);
                const Clock::time_point sent = Clock::now();
                auto result = client.Post(target, headers, sender.body, "text/xml;charset=utf-8");
                own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                if (result && result->status == 200) {
                    acknowledged += events;
                } else if (result && result->status == 503) {
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                } else {
                    ++failed;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            latencies.insert(latencies.end(), own.begin(), own.end());
        });
    }
    for (auto& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Load load;
    load.acknowledged = acknowledged;
    load.refused = refused;
    load.failed = failed;
    load.eventsPerSecond = load.acknowledged / elapsed;
    if (!latencies.empty()) {
        const std::size_t at = std::min(latencies.size() - 1, latencies.size() * 99 / 100);
        std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at), latencies.end());
        load.p99Ms = latencies[at];
    }
    return load;
}

// The HTTP floor: the same load against a server that reads each body and answers 200, on
// the same connection pool as the collector's.
Load TrivialServer(int clients, const std::string& body, const std::string& huid, int events, int seconds)
{
    httplib::Server server;
    server.new_task_queue = [] { return new ConnectionPool(256, 256); };
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    int listening = -1;
    server.set_socket_options([&listening](socket_t socket) { listening = socket; });
    server.Post("/index.php", [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
        std::string received;
        reader([&received](const char* data, std::size_t size) {
            received.append(data, size);
            return true;
        });
        response.set_content("stored\n", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ::listen(listening, SOMAXCONN); // as the collector does: the library's backlog is 5
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::yield();
    const Load load = Drive(port, clients, "trivial", body, huid, events, seconds);
    server.stop();
    serving.join();
    return load;
}

// One row of the usage views' aggregates as the collector's write adds it: its statement's
// values in the table's column order, the texts in UTF-8 and the counts after them. A row of
// a user's (`userAt`, the user's parameter, not 0) is written once per package with that
// package's user; the others once per batch with the batch's counts summed, as the
// collector's write merges its packages' counts before it writes.
struct FloorUsageRow
{
    SqliteUsage::Table table;
    std::vector<std::string> texts;
    int userAt = 0;
    std::vector<qint64> counts;
};

// The rows the collector counts for one package of `key` and `version` (its own counting,
// done here ahead), the user's place marked.
std::vector<FloorUsageRow> FloorUsageRows(const QString& receivedAt, const std::string& key, const std::string& version,
                                          const Package& package)
{
    UsageCounts counts;
    counts.AddPackage(receivedAt, package.events);
    const auto fields = [](const UsageCounts::Key& row, std::size_t count) {
        std::u16string_view views[4];
        std::vector<std::string> texts;
        if (!UsageCounts::Fields(row, views, count))
            return texts;
        for (std::size_t i = 0; i < count; ++i)
            texts.push_back(QString::fromRawData(reinterpret_cast<const QChar*>(views[i].data()), static_cast<int>(views[i].size()))
                                .toStdString());
        return texts;
    };
    using Table = SqliteUsage::Table;
    std::vector<FloorUsageRow> rows;
    for (const auto& [row, count] : counts.days) {
        const std::vector<std::string> f = fields(row, 2); // day, user
        rows.push_back({Table::Days, {key, version, f.at(0), f.at(1)}, 4, {count.events, count.exceptions}});
    }
    for (const auto& [row, count] : counts.exceptions) {
        const std::vector<std::string> f = fields(row, 3); // exception, day, user
        rows.push_back({Table::Exceptions, {key, version, f.at(0), f.at(1), f.at(2)}, 5, {count}});
    }
    for (const auto& [row, count] : counts.names) {
        const std::vector<std::string> f = fields(row, 2); // name, day
        rows.push_back({Table::Names, {f.at(0), key, version, f.at(1)}, 0, {count}});
    }
    std::set<std::vector<std::string>> listed; // a parameter is listed once a day
    for (const auto& [row, count] : counts.values) {
        const std::vector<std::string> f = fields(row, 4); // name, parameter, value, day
        rows.push_back({Table::Values, {f.at(0), f.at(1), f.at(2), key, version, f.at(3)}, 0, {count}});
        std::vector<std::string> param{f.at(0), f.at(1), key, version, f.at(3)};
        if (listed.insert(param).second)
            rows.push_back({Table::Params, std::move(param), 0, {}});
    }
    return rows;
}

// The SQLite floor: the collector's rows in transactions of `batch` packages, on one
// connection as the collector writes, with its statements, in write-ahead logging at the
// library's default synchronous setting (FULL: each commit is durable), as the collector
// keeps it, for `seconds`. Everything is made beforehand (the events' parameters' text, the
// usage views' aggregate rows the collector counts for a package); the loop binds and steps.
// Each package is another user's with new event ids, as the posts are: a new user row and
// new ids each package, the other aggregate rows added to.
double SqliteFloor(const std::string& path, const Package& package, int batch, int seconds)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((path + suffix).c_str());
    {
        EventStore creator; // the same tables and indexes
        if (!creator.Open(QString::fromStdString(path), StatisticsStore::OpenMode::CreateOrOpen))
            return 0;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return 0;
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    sqlite3_stmt* insertPackage = nullptr;
    sqlite3_stmt* insertEvent = nullptr;
    sqlite3_prepare_v2(db, EventStore::PackageInsertSql(), -1, &insertPackage, nullptr);
    sqlite3_prepare_v2(db, EventStore::EventInsertSql(), -1, &insertEvent, nullptr);
    bool ok = insertPackage && insertEvent;
    using Table = SqliteUsage::Table;
    std::map<Table, sqlite3_stmt*> usage;
    for (Table table : {Table::Days, Table::Exceptions, Table::Names, Table::Values, Table::Params}) {
        ok = sqlite3_prepare_v2(db, SqliteUsage::WriteSql(table), -1, &usage[table], nullptr) == SQLITE_OK && ok;
    }

    const std::string receivedAt = "2024-05-01T10:00:00.000Z";
    const std::string key = "floor";
    const std::string version = "4.2.1.0";
    const std::string tracker = "1.0.0.0";
    const std::string curTimeLocal = "2024-05-01T12:00:00";
    const std::string packageTracker = package.tracker.toStdString();
    const std::vector<FloorUsageRow> usageRows = FloorUsageRows(QString::fromStdString(receivedAt), key, version, package);
    std::size_t userLength = 0;
    for (const FloorUsageRow& row : usageRows)
        userLength = row.userAt ? row.texts[static_cast<std::size_t>(row.userAt - 1)].size() : userLength;
    std::vector<std::string> params;
    std::vector<std::string> times;
    for (const PackageEvent& event : package.events) {
        QJsonArray array;
        QString time;
        for (const PackageParam& param : event.params) {
            array.append(QJsonArray{param.name, param.type, param.value});
            if (param.name == QLatin1String("DATE_TIME"))
                time = param.value;
        }
        params.push_back(QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString());
        times.push_back(time.toStdString());
    }
    const std::string name = package.events.front().name.toStdString();
    const auto text = [](sqlite3_stmt* statement, int at, const std::string& value) {
        sqlite3_bind_text(statement, at, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    };
    const auto step = [](sqlite3_stmt* statement) {
        const bool done = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
        return done;
    };
    std::vector<std::string> users(static_cast<std::size_t>(batch));
    qint64 events = 0;
    qint64 round = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    while (ok && Clock::now() < end) {
        ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (int p = 0; ok && p < batch; ++p) {
            text(insertPackage, 1, receivedAt);
            text(insertPackage, 2, key);
            text(insertPackage, 3, version);
            text(insertPackage, 4, tracker);
            text(insertPackage, 5, packageTracker);
            text(insertPackage, 6, curTimeLocal);
            sqlite3_bind_int64(insertPackage, 7, 50000);
            sqlite3_bind_int64(insertPackage, 8, package.documentsBytes);
            sqlite3_bind_int64(insertPackage, 9, static_cast<qint64>(params.size()));
            ok = step(insertPackage);
            const qint64 id = sqlite3_last_insert_rowid(db);
            for (std::size_t e = 0; ok && e < params.size(); ++e) {
                sqlite3_bind_int64(insertEvent, 1, id);
                sqlite3_bind_int64(insertEvent, 2, static_cast<qint64>(e));
                text(insertEvent, 3, name);
                text(insertEvent, 4, times[e]);
                text(insertEvent, 5, params[e]);
                // As the posts' ids: the package's sender, its post, the event.
                char eventId[40];
                std::snprintf(eventId, sizeof eventId, "%08x%016llx%08x", static_cast<unsigned>(p),
                              static_cast<unsigned long long>(round), static_cast<unsigned>(e));
                sqlite3_bind_text(insertEvent, 6, eventId, -1, SQLITE_TRANSIENT);
                ok = step(insertEvent);
            }
            // The package's user, as the posts' digests are made.
            char user[64];
            std::snprintf(user, sizeof user, "%08x%016llx%016x", static_cast<unsigned>(p),
                          static_cast<unsigned long long>(round), 0u);
            users[static_cast<std::size_t>(p)].assign(user);
            users[static_cast<std::size_t>(p)].resize(userLength, '0');
        }
        for (std::size_t r = 0; ok && r < usageRows.size(); ++r) {
            const FloorUsageRow& row = usageRows[r];
            sqlite3_stmt* const statement = usage[row.table];
            for (int p = 0; ok && p < (row.userAt ? batch : 1); ++p) {
                for (std::size_t t = 0; t < row.texts.size(); ++t)
                    text(statement, static_cast<int>(t + 1),
                         static_cast<int>(t + 1) == row.userAt ? users[static_cast<std::size_t>(p)] : row.texts[t]);
                for (std::size_t c = 0; c < row.counts.size(); ++c)
                    sqlite3_bind_int64(statement, static_cast<int>(row.texts.size() + c + 1),
                                       row.counts[c] * (row.userAt ? 1 : batch));
                ok = step(statement);
            }
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        ++round;
        events += ok ? static_cast<qint64>(batch) * static_cast<qint64>(params.size()) : 0;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok)
        std::cerr << "bench_ingest: the SQLite floor failed: " << sqlite3_errmsg(db) << "\n";
    sqlite3_finalize(insertPackage);
    sqlite3_finalize(insertEvent);
    for (const auto& [table, statement] : usage)
        sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok ? events / elapsed : 0;
}

// The ClickHouse floor: the store's own rows of `batch` packages made beforehand (events,
// packages, and the usage sums with the events' claims), one insert into each table per
// batch in the collector's order, from as many writers as the collector can have writing at
// once with `clients` clients in batches of `batch` (one client has one write at a time).
// Only the collector's look-up of the claims is left out: it is no row.
double ClickHouseFloor(int httpPort, const ClickHouseStore& store, const Package& package, int clients, int batch,
                       int seconds)
{
    const PackageReceipt receipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("floor"),
                                 QStringLiteral("4.2.1.0"), QStringLiteral("1.0.0.0"),
                                 QStringLiteral("2024-05-01T12:00:00"), 50000};
    std::string events;
    std::string packages;
    std::string usage;
    for (int p = 0; p < batch; ++p) {
        const std::unique_ptr<PreparedRows> prepared = store.Prepare(receipt, package);
        const auto& rows = static_cast<const ClickHouseStore::Rows&>(*prepared);
        events += rows.events;
        packages += rows.package;
        usage += rows.usage;
    }
    const auto target = [](const std::string& statement) {
        return "/?database=bench&query=" + QUrl::toPercentEncoding(QString::fromStdString(statement)).toStdString();
    };
    const std::string eventsTarget = target(ClickHouseStore::InsertStatement("events"));
    const std::string packagesTarget = target(ClickHouseStore::InsertStatement("packages"));
    const std::string usageTarget = target(ClickHouseUsage::InsertStatement());
    const int writers = std::clamp((clients + batch / 2) / batch, 1, store.ConcurrentWrites());
    std::atomic<qint64> stored{0};
    std::atomic<bool> ok{true};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", httpPort);
            client.set_read_timeout(30, 0);
            while (ok && Clock::now() < end) {
                for (const auto& [where, rows] : {std::pair{&eventsTarget, &events}, std::pair{&packagesTarget, &packages},
                                                  std::pair{&usageTarget, &usage}}) {
                    auto answer = client.Post(*where, *rows, "application/octet-stream");
                    if (!answer || answer->status != 200) {
                        std::cerr << "bench_ingest: a ClickHouse floor insert failed: "
                                  << (answer ? answer->body : std::string("no answer")) << "\n";
                        ok = false;
                        return;
                    }
                }
                stored += static_cast<qint64>(batch) * static_cast<qint64>(package.events.size());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? stored / elapsed : 0;
}

struct Served
{
    Load load;
    double batch = 0; // packages per write, on average
    bool counted = false;
};

// The collector serving `storeArguments` under `clients`; afterwards its own figures give
// the batches it wrote, and `check` must hold exactly the acknowledged events.
Served Collect(const QString& program, const QString& log, const QStringList& storeArguments, StatisticsStore& check,
               int clients, const std::string& body, const std::string& huid, int events, int seconds)
{
    Served served;
    CollectorProcess collector(program);
    collector.SetErrorFile(log);
    if (!collector.Start(storeArguments)) {
        std::cerr << "bench_ingest: norvex-collector did not serve; see " << log.toStdString() << "\n";
        return served;
    }
    const std::string key = "ingest-" + std::to_string(clients);
    served.load = Drive(collector.Port(), clients, key, body, huid, events, seconds);
    collector.Stop();
    QFile file(log);
    if (file.open(QIODevice::ReadOnly)) {
        static const QRegularExpression stopped(
            QStringLiteral("stored (\\d+) packages? with \\d+ events?\n.*wrote them in (\\d+) writes?"));
        const QRegularExpressionMatch match = stopped.match(QString::fromUtf8(file.readAll()));
        if (match.hasMatch() && match.captured(2).toLongLong() > 0)
            served.batch = match.captured(1).toDouble() / match.captured(2).toDouble();
    }
    StoreTotals totals;
    EventFilter filter;
    filter.productKey = QString::fromStdString(key);
    served.counted = check.ReadTotals(totals, filter) && totals.events == served.load.acknowledged;
    if (!served.counted)
        std::cerr << "bench_ingest: the store holds " << totals.events << " events of " << key << ", "
                  << served.load.acknowledged << " were acknowledged\n";
    return served;
}

// What the sender's event ids cost the SQLite store: microseconds per event stored through
// the store, with new ids, without ids, and with ids stored before (a resent package).
struct IdCost
{
    double withIds = 0;
    double without = 0;
    double resent = 0;
};

double MicrosecondsPerEvent(EventStore& store, const Package& package, int seconds, const std::function<void(Package&, int)>& name)
{
    const PackageReceipt receipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("ids"),
                                 QStringLiteral("4.2.1.0"), QStringLiteral("1.0.0.0"),
                                 QStringLiteral("2024-05-01T12:00:00"), 50000};
    constexpr int Batch = 16;
    std::vector<Package> packages(Batch, package);
    qint64 events = 0;
    int round = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::vector<PackageWrite> batch;
        for (int i = 0; i < Batch; ++i) {
            name(packages[static_cast<std::size_t>(i)], round * Batch + i);
            batch.push_back(PackageWrite{&receipt, &packages[static_cast<std::size_t>(i)], nullptr});
        }
        std::vector<qint64> ids;
        if (!store.StorePackages(batch, ids))
            return 0;
        events += static_cast<qint64>(package.events.size()) * Batch;
        ++round;
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return events > 0 ? elapsed / static_cast<double>(events) : 0;
}

IdCost MeasureIdCost(const QString& work, const Package& package, int seconds)
{
    IdCost cost;
    const auto fresh = [&work](const char* name, EventStore& store) {
        const std::string path = (work + QLatin1Char('/') + QLatin1String(name)).toStdString();
        for (const char* suffix : {"", "-wal", "-shm"})
            ::unlink((path + suffix).c_str());
        return store.Open(QString::fromStdString(path), StatisticsStore::OpenMode::CreateOrOpen);
    };
    const auto numbered = [](Package& named, int index) {
        for (std::size_t i = 0; i < named.events.size(); ++i)
            named.events[i].id = QString::number(qint64(index) * 1000 + qint64(i), 16).rightJustified(32, QLatin1Char('0'));
    };
    EventStore with;
    EventStore without;
    if (!fresh("ids-with.sqlite", with) || !fresh("ids-without.sqlite", without))
        return cost;
    cost.without = MicrosecondsPerEvent(without, package, seconds, [](Package&, int) {});
    cost.withIds = MicrosecondsPerEvent(with, package, seconds, numbered);
    // The same ids again, from the first: every event is known and not stored twice.
    cost.resent = MicrosecondsPerEvent(with, package, seconds, numbered);
    return cost;
}

// Milliseconds to read one package, with the collector's reader (its scanner of the senders'
// shape) and with the general XML reader alone, for `seconds` each.
std::pair<double, double> ParseCost(const std::string& body, int seconds)
{
    const QByteArray bytes = QByteArray::fromStdString(body);
    const auto measure = [&bytes, seconds](bool generally) {
        qint64 parsed = 0;
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            PackageParser parser;
            if (!(generally ? parser.ParseGenerally(bytes) : parser.Parse(bytes)))
                return 0.0;
            ++parsed;
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(parsed);
    };
    const double quick = measure(false);
    return {quick, measure(true)};
}

const char* Verdict(bool met)
{
    return met ? "meets" : "misses";
}

// Prints the line; false when the point failed (an acknowledged event missing, or a request
// answered neither 200 nor 503). A missed target is a figure, not a failure.
bool Report(const char* store, int clients, const Served& served, double floor, const Load& http)
{
    const double share = floor > 0 ? served.load.eventsPerSecond / floor : 0;
    std::string verdicts = std::string(Verdict(share >= FloorShare)) + " >= 0.5 x floor";
    if (std::strcmp(store, "ClickHouse") == 0 && clients == 64)
        verdicts += std::string(", ") + Verdict(served.load.eventsPerSecond >= ClickHouseTarget) + " >= 250000 events/s";
    if (clients == 256)
        verdicts += std::string(", ") + Verdict(served.load.p99Ms < P99TargetMs) + " p99 < 1 s";
    std::printf("ingest %-10s %3d clients: %9.0f events/s, p99 %7.1f ms, %lld refused, %lld failed, batches of %.1f;"
                " raw-insert floor %9.0f events/s (x%.2f); http floor %9.0f events/s, p99 %6.1f ms; %s; %s\n",
                store, clients, served.load.eventsPerSecond, served.load.p99Ms,
                static_cast<long long>(served.load.refused), static_cast<long long>(served.load.failed), served.batch,
                floor, share, http.eventsPerSecond, http.p99Ms,
                served.counted ? "every acknowledged event stored" : "ACKNOWLEDGED EVENTS MISSING", verdicts.c_str());
    std::fflush(stdout);
    return served.counted && served.load.failed == 0 && served.load.acknowledged > 0;
}

// The SQLite points and the cost of the event ids; false when the store could not be set up.
bool IngestSqlite(const QString& work, const QString& program, const QStringList& collectorArguments,
                  const Package& package, const std::string& body, const std::string& huid,
                  int seconds, const std::function<bool(int)>& measured, const std::vector<Load>& http, bool& sound)
{
    const int events = static_cast<int>(package.events.size());
    const std::string database = (work + QStringLiteral("/ingest.sqlite")).toStdString();
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((database + suffix).c_str());
    {
        EventStore creator;
        if (!creator.Open(QString::fromStdString(database), StatisticsStore::OpenMode::CreateOrOpen)) {
            std::cerr << "bench_ingest: " << creator.LastError().toStdString() << "\n";
            return false;
        }
    }
    EventStore sqlite;
    if (!sqlite.Open(QString::fromStdString(database), StatisticsStore::OpenMode::ExistingOnly))
        return false;
    for (std::size_t i = 0; i < std::size(ClientCounts); ++i) {
        const int clients = ClientCounts[i];
        if (!measured(clients))
            continue;
        const Served served = Collect(program, work + QStringLiteral("/collector-sqlite-%1.log").arg(clients),
                                      QStringList{QStringLiteral("--db"), QString::fromStdString(database)}
                                          + collectorArguments,
                                      sqlite, clients, body, huid, events, seconds);
        const int batch = std::max(1, static_cast<int>(served.batch + 0.5));
        const double floor = SqliteFloor((work + QStringLiteral("/floor.sqlite")).toStdString(), package, batch, seconds);
        sound = Report("SQLite", clients, served, floor, http[i]) && sound;
    }

    // The ids' cost is a figure of the whole run, left out when it is narrowed to one client count.
    if (measured(0)) {
        const IdCost idCost = MeasureIdCost(work, package, seconds);
        std::printf("ingest ids SQLite: %.2f us per event with new ids, %.2f us without (+%.2f us an event), %.2f us for a "
                    "resent event; about 75 bytes an event on disk; a reference without a target\n",
                    idCost.withIds, idCost.without, idCost.withIds - idCost.without, idCost.resent);
        std::fflush(stdout);
        sound = idCost.withIds > 0 && idCost.without > 0 && sound;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QString work;
    QString clickhouseServer;
    int seconds = 3;
    std::string only;    // both stores when empty
    QStringList collectorArguments;
    int onlyClients = 0; // every client count when 0
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            work = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--clickhouse-server") == 0 && i + 1 < argc)
            clickhouseServer = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc)
            onlyClients = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--batch-wait") == 0 && i + 1 < argc)
            collectorArguments << QStringLiteral("--batch-wait") << QString::fromLocal8Bit(argv[++i]);
        else
            work.clear(), i = argc;
    }
    if (!only.empty() && only != "sqlite" && only != "clickhouse")
        work.clear();
    if (onlyClients != 0 && std::find(std::begin(ClientCounts), std::end(ClientCounts), onlyClients) == std::end(ClientCounts))
        work.clear();
    if (work.isEmpty()) {
        std::cerr << "usage: bench_ingest --work DIR [--clickhouse-server PROGRAM] [--seconds N] [--store sqlite|clickhouse]"
                     " [--clients 1|16|64|256] [--batch-wait MS]\n";
        return 2;
    }
    BenchFolder::PrepareEnvironment(work);
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/norvex-collector");

    const std::string body = TypicalPackage();
    PackageParser parser;
    if (!parser.Parse(QByteArray::fromStdString(body))) {
        std::cerr << "bench_ingest: the typical package does not parse: " << parser.Error().toStdString() << "\n";
        return 1;
    }
    const Package package = parser.Result();
    const int events = static_cast<int>(package.events.size());
    std::string huid;
    for (const PackageParam& param : package.events.front().params) {
        if (param.name == QLatin1String("HUID"))
            huid = param.value.toStdString();
    }
    std::printf("ingest: packages of %d typical events (%zu bytes), each post another user's with the events' ids, %d s per point\n",
                events, body.size(), seconds);

    const auto measured = [onlyClients](int clients) { return onlyClients == 0 || clients == onlyClients; };
    if (measured(0)) {
        const auto [quick, general] = ParseCost(body, std::max(1, seconds / 3));
        std::printf("ingest parse: %.3f ms per package, %.3f ms with the general XML reader alone (x%.1f);"
                    " a reference without a target\n",
                    quick, general, quick > 0 ? general / quick : 0.0);
        std::fflush(stdout);
    }
    std::vector<Load> http;
    for (int clients : ClientCounts)
        http.push_back(measured(clients) ? TrivialServer(clients, body, huid, events, seconds) : Load());

    bool sound = true;
    if (only != "clickhouse") {
        if (!IngestSqlite(work, program, collectorArguments, package, body, huid, seconds, measured, http, sound))
            return 1;
    }
    if (only == "sqlite")
        return sound ? 0 : 1;


    if (clickhouseServer.isEmpty()) {
        std::printf("ingest ClickHouse: skipped, no clickhouse-server (scripts/setup --clickhouse installs it)\n");
        return sound ? 0 : 1;
    }
    ClickHouseServer server;
    if (!server.Start(clickhouseServer, BenchFolder::Fresh(work + QStringLiteral("/clickhouse")),
                      ClickHouseServer::FreePorts())) {
        std::cerr << "bench_ingest: " << server.Error().toStdString() << "\n";
        return 1;
    }
    const QString url = QStringLiteral("clickhouse://127.0.0.1:%1/bench").arg(server.GetPorts().http);
    ClickHouseAddress address;
    QString error;
    ClickHouseStore clickhouse;
    if (!ClickHouseStore::ParseUrl(url, address, error) || !clickhouse.Open(address, StatisticsStore::OpenMode::CreateOrOpen)) {
        std::cerr << "bench_ingest: " << clickhouse.LastError().toStdString() << "\n";
        return 1;
    }
    for (std::size_t i = 0; i < std::size(ClientCounts); ++i) {
        const int clients = ClientCounts[i];
        if (!measured(clients))
            continue;
        const Served served = Collect(program, work + QStringLiteral("/collector-clickhouse-%1.log").arg(clients),
                                      QStringList{QStringLiteral("--store"), url} + collectorArguments, clickhouse, clients, body,
                                      huid, events, seconds);
        const int batch = std::max(1, static_cast<int>(served.batch + 0.5));
        const double floor = ClickHouseFloor(server.GetPorts().http, clickhouse, package, clients, batch, seconds);
        sound = Report("ClickHouse", clients, served, floor, http[i]) && sound;
    }
    server.Stop();
    return sound ? 0 : 1;
}
