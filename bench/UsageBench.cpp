// Usage views: the dashboard API's answers on a volume, next to the same statements run in the
// store's own client (sqlite3, clickhouse-client) in the same run. Events of many users and
// versions over 90 days are posted once through the ingest endpoint of a real
// norvex-collector per store, then every view is asked for over all of them. One line per
// store and view, with meets or misses against its latency target.
//
//   bench_usage --work DIR [--clickhouse-server PROGRAM] [--sqlite-events N] [--clickhouse-events N]
// (--sqlite-events 0 measures ClickHouse alone)

#include "bench/BenchFolder.h"
#include "bench/FigureReport.h"
#include "tests/clickhouse/ClickHouseServer.h"
#include "tests/support/CollectorProcess.h"

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"
#include "collector/ApiQuery.h"
#include "collector/ClickHouseUsage.h"
#include "collector/SqliteUsage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <glog/logging.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace Norvex::Bench;
using namespace Norvex::Collector;

namespace {

using Clock = std::chrono::steady_clock;

// Holds the start tag alone; DayPackage puts the events after it and appends the closing tag, so
// the two must name the same element.
constexpr char Opening[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><package tracker=\"1.0.0.0\">";
constexpr int Days = 90;
constexpr int Versions = 12;
constexpr int EventsPerPackage = 60; // one user's day, as one sender run delivers it (some 45 KB)
constexpr int Clients = 256; // senders at once: the collector writes what they bring together
constexpr int ApiRounds = 5;
constexpr int ClientRounds = 3;
// Goes into the query of every posted package, so the whole volume belongs to one product key.
constexpr char Key[] = "studio";

// DayPackage picks from these lists by remainder, with the lengths 5, 4 and 4 written out there: a
// list that changes its length needs its divisor changed too.
const char* const Formats[] = {"mp4", "jpeg", "png", "gif", "webm"};
const char* const Presets[] = {"web", "print", "archive", "draft"};
// Each entry is a parameter and its value in one string, cut at the '=' when the event is built; a
// value must not contain another '='.
const char* const Failures[] = {"what=disk full", "what=null pointer", "what=codec missing", "what=out of memory"};

// Keeps the fraction: 1500 microseconds give 1.5, not 1.
double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes the values by copy because sorting reorders them. Five values give the third smallest,
// three the second; an even count gives the upper of the two in the middle, and no values give 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The package of user `user` on day `day`: the version the user had then (users move to a
// new version every week or so, each at their own pace), an AppStart, exports with a few
// values, now and then an exception.
std::string DayPackage(int user, int day, int& version)
{
    using Norvex::Tracking::TraceableEvent;
    // Everything that varies between users comes from this number, so a run posts the same events
    // as the run before it. The product is unsigned and wraps at 32 bits by definition, where a
    // signed one would be undefined.
    const quint32 seed = static_cast<quint32>(user) * 2654435761u;
    // A remainder of 0 to 20 shifts each user's upgrades by up to 20 days. With a remainder of 5
    // the user has version 0 on day 0 and version 1 from day 3 on, as (3 + 5) / 8 = 1; with 20
    // they start at version 2, and day 89 would give 13, which is held at 11.
    version = std::min(Versions - 1, (day + static_cast<int>(seed % 21)) / 8);
    // Made from the user number alone, never the day, so that a user's packages of different days
    // count as the same user.
    const QString huid = QString::number(seed ^ 0x5bd1e995u, 16) + QString::number(user);
    // Starts between 8:00 and 17:00. Sixty events a minute apart then end at 17:59 at the latest,
    // so a package never runs into the next day. Day 0 is 1 April and day 89 is 29 June, both
    // before the sending time Generate gives.
    const QDateTime start = QDateTime(QDate(2024, 4, 1).addDays(day), QTime(8 + static_cast<int>(seed % 10), 0));
    std::string body = Opening;
    for (int i = 0; i < EventsPerPackage; ++i) {
        const QDateTime time = start.addSecs(i * 60);
        // True for about one event in 97. The day is weighted by 7 so that a user's exceptions do
        // not fall on the same minute every day.
        const bool exception = (seed + static_cast<quint32>(day * 7 + i)) % 97 == 0;
        TraceableEvent event(QString::fromLatin1(i == 0 ? "AppStart" : exception ? "AppException" : "ExportDone"), time);
        if (exception) {
            // The user and the event's position choose the failure, so the exceptions view has
            // several groups to count.
            const QString failure = QString::fromLatin1(Failures[(seed + static_cast<quint32>(i)) % 4]);
            event.SetParameter(failure.section(QLatin1Char('='), 0, 0), failure.section(QLatin1Char('='), 1));
        } else if (i > 0) {
            event.SetParameter(QStringLiteral("format"), QString::fromLatin1(Formats[(seed + static_cast<quint32>(i)) % 5]));
            event.SetParameter(QStringLiteral("preset"), QString::fromLatin1(Presets[(seed / 7 + static_cast<quint32>(i)) % 4]));
        }
        event.SetParameter(QStringLiteral("BUILD_NAME"), QStringLiteral("Norvex Studio"));
        event.SetParameter(QStringLiteral("HUID"), huid);
        event.SetParameter(QStringLiteral("PRODUCT_NAME"), QStringLiteral("Norvex Studio"));
        event.SetParameter(QStringLiteral("MODULE_NAME"), QStringLiteral("studio-editor"));
        // The same number goes back to the caller through `version` and into the request's query,
        // so the events and their package agree on it.
        event.SetParameter(QStringLiteral("PRODUCT_VERSION"), QStringLiteral("4.%1.0.0").arg(version));
        // Repeats the time handed to the event's constructor; both come from `time` and must stay
        // equal.
        event.SetParameter(QStringLiteral("DATE_TIME"), time.toString(Qt::ISODate));
        body += event.ToXml().toStdString();
    }
    return body + "</package>";
}

// Posts `events` events through the ingest endpoint, with the ids senders give them: `users`
// users, each active on about one day in three (every day for the first tenth of them).
bool Generate(int port, qint64 events, int users, std::string& error)
{
    // Only whole packages are posted: 1000000 events make 16666 packages, which hold 999960. Fewer
    // than 60 events make none, the threads then end at once and the division by `packages` below
    // is never reached.
    const qint64 packages = events / EventsPerPackage;
    // The threads share this counter, and each takes the next package number from it, so no
    // package is posted twice and a slow thread holds up only its own.
    std::atomic<qint64> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c) {
        // Captures by reference: the counter, the flag and the arguments must outlive the threads,
        // which the joins below ensure.
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            // One connection per thread serves all its packages; otherwise each post would also
            // pay for a new connection.
            client.set_keep_alive(true);
            client.set_read_timeout(60, 0);
            // The number is taken before it is checked, so the counter ends above `packages`, by
            // one for each thread that runs out. A failure in one thread stops the others after
            // the package they are at.
            for (qint64 n = next++; n < packages && !failed; n = next++) {
                // Package n is user u's day d: days in order, users spread over them.
                const int day = static_cast<int>(n * Days / packages);
                // 7919 has no factor in common with 20000 or 100000 users, so that many packages
                // in a row go to different users: of 20000, packages 1, 2 and 3 go to users 7919,
                // 15838 and 3757. With 16666 packages, package 186 is the first of day 1, as 186 *
                // 90 / 16666 = 1.
                const int user = static_cast<int>((n * 7919) % users);
                int version = 0;
                const std::string body = DayPackage(user, day, version);
                const std::string target = std::string("/index.php?key=") + Key + "&version=4." + std::to_string(version)
                                           + ".0.0&tracker=1.0.0.0&cur_time_local=2024-07-01T12:00:00";
                // The ids a sender gives its events, one for each.
                std::string ids;
                for (int i = 0; i < EventsPerPackage; ++i) {
                    // Needs 34 bytes at most: a comma, twice 16 hexadecimal digits and the
                    // terminating zero.
                    char id[40];
                    // Package number and position together make an id unique within the run. The
                    // list is built before the attempts, so a repeated post carries the ids of the
                    // first one.
                    std::snprintf(id, sizeof id, "%s%016llx%016x", i ? "," : "", static_cast<unsigned long long>(n),
                                  static_cast<unsigned>(i));
                    ids += id;
                }
                const httplib::Headers headers{{"X-Norvex-Event-Ids", ids}};
                // No answer and status 503 are tried again, as the collector may just be busy.
                for (int attempt = 0;; ++attempt) {
                    auto result = client.Post(target, headers, body, "text/xml;charset=utf-8");
                    if (result && result->status == 200)
                        break;
                    // Any other status fails at once, since the same package would get it again.
                    // Attempts count from 0, so a package is posted up to 21 times with 20 pauses
                    // of 50 ms between, one second of waiting in all.
                    if (attempt == 20 || (result && result->status != 503)) {
                        failed = true;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        });
    }
    // Has to come before `failed` is read and before the function returns, because the threads
    // still use its locals until then.
    for (auto& thread : threads)
        thread.join();
    // The threads only raise the flag; the text is written here, by one thread, and so needs no
    // lock.
    if (failed)
        error = "a package was not stored";
    return !failed;
}

// Ties one API request to the statements that answer the same question in each store. The
// request's values and those the client runs write into the statements must be the same, or the
// two times compare different work.
struct View
{
    std::string label;  // as the line names it
    std::string path;   // the API's
    httplib::Params query;
    // Run in this order, and their times are added up. Sqlite3Seconds replaces the placeholders ?1
    // to ?6 in them.
    std::vector<std::string> sqlite;     // the store's statements for this view
    std::vector<std::string> clickhouse;
};

// Measure goes through this list for both stores, so a view added here needs statements for each
// of them.
std::vector<View> Views()
{
    std::vector<View> views;
    // The three buckets differ only in their name and the statements built for them. ClickHouse
    // has two statements here, users and events, where SQLite has one.
    for (const auto& [bucket, name] : {std::pair{UsageBucket::Day, "day"}, std::pair{UsageBucket::Week, "week"},
                                       std::pair{UsageBucket::Month, "month"}})
        views.push_back(View{std::string("users?bucket=") + name, "/api/users", {{"bucket", name}},
                             {SqliteUsage::UsersSql(bucket)},
                             {ClickHouseUsage::UsersStatement(bucket), ClickHouseUsage::EventsStatement(bucket)}});
    views.push_back(View{"adoption", "/api/adoption", {}, {SqliteUsage::AdoptionSql()},
                         {ClickHouseUsage::AdoptionStatement(), ClickHouseUsage::DayUsersStatement()}});
    views.push_back(View{"exceptions", "/api/exceptions", {}, {SqliteUsage::ExceptionsSql()},
                         {ClickHouseUsage::ExceptionsStatement()}});
    views.push_back(View{"exception-free", "/api/exception-free", {}, {SqliteUsage::ExceptionFreeSql()},
                         {ClickHouseUsage::ExceptionFreeStatement()}});
    views.push_back(View{"parameters", "/api/parameters", {}, {SqliteUsage::NamesSql(), SqliteUsage::ParametersSql()},
                         {ClickHouseUsage::NamesStatement(), ClickHouseUsage::ParametersStatement()}});
    // Sqlite3Seconds and ClickHouseClientSeconds write the same ExportDone and format into their
    // statements; a change here has to be made there too.
    views.push_back(View{"values", "/api/values", {{"name", "ExportDone"}, {"param", "format"}},
                         {SqliteUsage::NameEventsSql(), SqliteUsage::ValuesSql()},
                         {ClickHouseUsage::NameEventsStatement(), ClickHouseUsage::ValuesStatement()}});
    // The request gives no number of weeks, so the statements are timed with the default one.
    // Sqlite3Seconds recognises this view by its label.
    views.push_back(View{"retention", "/api/retention", {}, {SqliteUsage::RetentionSql()},
                         {ClickHouseUsage::RetentionStatement(ApiQuery::DefaultRetentionWeeks)}});
    return views;
}

// The API's answer time for a view, the median of a few rounds after one to warm up.
double ApiMilliseconds(int port, const View& view, std::string& error)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    std::vector<double> times;
    // Runs six times for five values: round 0 is asked and checked like the others, but its time
    // is dropped.
    for (int round = 0; round <= ApiRounds; ++round) {
        const Clock::time_point start = Clock::now();
        auto result = client.Get(view.path, view.query, httplib::Headers());
        // Taken once the whole answer has arrived, so it covers the connection, the statements,
        // building the JSON and the transfer.
        const double ms = Milliseconds(Clock::now() - start);
        // One bad answer gives up the view, also in the warm-up round, since a median over fewer
        // rounds would hide it. No time is negative, so -1 can stand for failure.
        if (!result || result->status != 200) {
            error = view.path + " answered " + (result ? std::to_string(result->status) + " " + result->body : "nothing");
            return -1;
        }
        if (round > 0)
            times.push_back(ms);
    }
    return Median(times);
}

// What a client program said its statements took, the median of a few rounds; `run` runs
// them once and gives the seconds the client reported, or a negative number.
double ClientMilliseconds(const std::function<double()>& run)
{
    // All three rounds count here, with no round to warm up. A failed run ends it with -1, and
    // `run` itself has set the error text by then.
    std::vector<double> times;
    for (int round = 0; round < ClientRounds; ++round) {
        const double seconds = run();
        if (seconds < 0)
            return -1;
        times.push_back(seconds * 1000);
    }
    return Median(times);
}

// The statements with the values the collector binds for "everything" written in, timed by
// sqlite3's own timer.
double Sqlite3Seconds(const QString& database, const View& view, std::string& error)
{
    // Makes the shell print a "Run Time" line after each statement, which is what the sum below is
    // read from.
    QString script = QStringLiteral(".timer on\n");
    for (std::string sql : view.sqlite) {
        QString text = QString::fromStdString(sql);
        // Plain text replacement, in which ?1 would also match the start of ?10: it holds only
        // while the statements number their placeholders with one digit. NULL and the empty texts
        // stand for no key, no version and no time bounds.
        text.replace(QLatin1String("?1"), QLatin1String("NULL")).replace(QLatin1String("?2"), QLatin1String("NULL"));
        text.replace(QLatin1String("?3"), QLatin1String("''")).replace(QLatin1String("?4"), QLatin1String("''"));
        // The fifth placeholder has two meanings: the number of weeks in the retention view, the
        // event name in the views that take one.
        text.replace(QLatin1String("?5"), view.label == "retention" ? QStringLiteral("'%1'").arg(ApiQuery::DefaultRetentionWeeks)
                                                                     : QStringLiteral("'ExportDone'"));
        text.replace(QLatin1String("?6"), QLatin1String("'format'"));
        script += text + QStringLiteral(";\n");
    }
    QProcess sqlite3;
    // The collector still has this database open while the client runs; read-only, the client
    // cannot change what the later views are measured on.
    sqlite3.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), database});
    if (!sqlite3.waitForStarted(10000)) {
        error = "sqlite3 does not start (scripts/setup --for bench installs it)";
        return -1;
    }
    sqlite3.write(script.toUtf8());
    // The shell reads statements until its input ends. With the channel left open it would never
    // exit, and the wait below would run its full two minutes.
    sqlite3.closeWriteChannel();
    sqlite3.waitForFinished(120000);
    const QString output = QString::fromUtf8(sqlite3.readAllStandardOutput());
    // Takes the elapsed time only, not the user and system times on the same line. The output also
    // holds the rows of the statements, so the lines are searched for rather than counted off.
    static const QRegularExpression timer(QStringLiteral("Run Time: real ([0-9.]+)"));
    double seconds = 0;
    int statements = 0;
    for (auto match = timer.globalMatch(output); match.hasNext(); ++statements)
        seconds += match.next().captured(1).toDouble();
    // One timer line is expected per statement. With another number, because a statement failed or
    // did not end in time, the sum would be wrong and is thrown away.
    if (statements != static_cast<int>(view.sqlite.size())) {
        error = "sqlite3 did not time the statements: " + QString::fromUtf8(sqlite3.readAllStandardError()).toStdString();
        return -1;
    }
    return seconds;
}

// The statements as the collector sends them, with the same external tables, timed by
// clickhouse-client's --time.
double ClickHouseClientSeconds(const QString& work, int tcpPort, const View& view, std::string& error)
{
    const QString filter = work + QStringLiteral("/filter.tsv");
    const QString subject = work + QStringLiteral("/subject.tsv");
    QFile(filter).remove();
    QFile(subject).remove();
    QFile file(filter);
    // One row of six tab-separated fields, in the order of the structure passed with the filter
    // table below: both flags 0, the texts empty. A column added there needs a field here.
    if (!file.open(QIODevice::WriteOnly) || file.write("0\t\t0\t\t\t\n") < 0)
        return -1;
    // Writes to a QFile are buffered; closing it brings the row to disk before the client reads
    // it.
    file.close();
    QFile names(subject);
    // The event name and the parameter that the values view asks the API for.
    if (!names.open(QIODevice::WriteOnly) || names.write("ExportDone\tformat\n") < 0)
        return -1;
    names.close();
    double seconds = 0;
    // Each statement gets a client process of its own. Only the time the client reports is added,
    // so starting the process does not count.
    for (const std::string& statement : view.clickhouse) {
        QProcess client;
        // The Null format drops the rows, so neither printing nor reading them is in the time.
        // Each --external opens a group, and the file, name and structure after it describe that
        // one table.
        QStringList arguments = {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                 QString::number(tcpPort), QStringLiteral("--database"), QStringLiteral("norvex"),
                                 QStringLiteral("--time"), QStringLiteral("--format"), QStringLiteral("Null"),
                                 QStringLiteral("--query"), QString::fromStdString(statement),
                                 QStringLiteral("--external"), QStringLiteral("--file=") + filter,
                                 QStringLiteral("--name=filter"),
                                 QStringLiteral("--structure=has_key UInt8, key String, has_version UInt8, version String,"
                                                " t_from String, t_to String")};
        // Only statements that mention the subject table get it, found by its name in the text.
        if (statement.find("subject") != std::string::npos)
            arguments << QStringLiteral("--external") << QStringLiteral("--file=") + subject
                      << QStringLiteral("--name=subject")
                      << QStringLiteral("--structure=") + QLatin1String(ClickHouseUsage::SubjectStructure);
        // The arguments go to the program directly, without a shell, so the quotes in a statement
        // need no escaping.
        client.start(QStringLiteral("clickhouse-client"), arguments);
        if (!client.waitForStarted(10000)) {
            error = "clickhouse-client does not start (scripts/setup --for bench --clickhouse installs it)";
            return -1;
        }
        client.waitForFinished(120000);
        const QString said = QString::fromUtf8(client.readAllStandardError()).trimmed();
        bool ok = false;
        // --time writes the seconds to the error output as its last line; messages may stand
        // before it. When the last line is no number, the statement did not complete and the whole
        // text is reported instead.
        const double taken = said.section(QLatin1Char('\n'), -1).toDouble(&ok);
        if (client.exitCode() != 0 || !ok) {
            error = "clickhouse-client: " + said.left(400).toStdString();
            return -1;
        }
        seconds += taken;
    }
    return seconds;
}

// Gives -1 when the summary is not answered, which matches no expected count and so marks the run
// as unsound. The JSON number passes through a double, exact for whole numbers up to 2^53.
qint64 StoredEvents(int port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    auto result = client.Get("/api/summary");
    if (!result || result->status != 200)
        return -1;
    return static_cast<qint64>(
        QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object().value(QStringLiteral("events")).toDouble());
}

// One store: generate, then every view through the API and in the store's own client.
bool Measure(const char* store, const QString& program, const QStringList& storeArguments, const QString& log,
             qint64 events, int users, double targetMs, const std::function<double(const View&, std::string&)>& own,
             const char* ownName, FigureReport& report, const std::function<bool(std::string&)>& settle = nullptr)
{
    // The collector runs until all views are measured: the API needs it, and the store's own
    // client is timed beside it on the same data.
    CollectorProcess collector(program);
    collector.SetErrorFile(log);
    if (!collector.Start(storeArguments)) {
        report.AddFailure(std::string("usage ") + store, "the collector did not start: " + collector.Errors().toStdString());
        return false;
    }
    const Clock::time_point start = Clock::now();
    std::string error;
    if (!Generate(collector.Port(), events, users, error)) {
        report.AddFailure(std::string("usage ") + store, error);
        return false;
    }
    const double generated = Milliseconds(Clock::now() - start) / 1000;
    const qint64 stored = StoredEvents(collector.Port());
    std::printf("usage %s: %lld events of %d users in %d versions over %d days posted through the ingest endpoint in "
                "%.0f s; %lld stored\n",
                store, static_cast<long long>(events), users, Versions, Days, generated,
                static_cast<long long>(stored));
    std::fflush(stdout);
    // Compares with what Generate really posts, whole packages only: 999960 for 1000000 events. A
    // different count does not stop the measuring, but the result stays false whatever the views
    // show.
    bool sound = stored == events / EventsPerPackage * EventsPerPackage;
    // Right after the load, and (where the store merges in the background) once merged, as
    // a store is between bursts.
    for (const char* phase : {"", " merged"}) {
    // The first phase has an empty name and goes straight to the views. The second needs `settle`;
    // SQLite passes none and is measured once.
    if (*phase) {
        if (!settle)
            break;
        const Clock::time_point merging = Clock::now();
        // A failed merge skips the second phase, whose figures would carry the name "merged"
        // without being so. Those of the first phase stay in the report.
        if (!settle(error)) {
            report.AddFailure(std::string("usage ") + store + phase, error);
            sound = false;
            break;
        }
        std::printf("usage %s: merged in %.0f s\n", store, Milliseconds(Clock::now() - merging) / 1000);
        std::fflush(stdout);
    }
    for (const View& view : Views()) {
        const std::string name = std::string("usage ") + store + phase + " " + view.label;
        // The client is run only once the API has answered, so `error` still holds the reason of
        // whichever of the two failed.
        const double api = ApiMilliseconds(collector.Port(), view, error);
        const double theirs = api < 0 ? -1 : ClientMilliseconds([&] { return own(view, error); });
        if (api < 0 || theirs < 0) {
            report.AddFailure(name, error);
            // The other views are still measured, so one failure costs one line of the report.
            sound = false;
            continue;
        }
        char detail[160];
        // 120 ms from the API and 80 ms in the client give "1.50 x". A client time of 0, possible
        // for a very short statement, gives 0.00 instead of a division by zero.
        std::snprintf(detail, sizeof detail, "%.2f x the same statements in %s, %.1f ms", theirs > 0 ? api / theirs : 0.0,
                      ownName, theirs);
        report.AddValue(name, api, "ms", FigureReport::Bound::AtMost, targetMs, detail);
    }
    }
    collector.Stop();
    return sound;
}

} // namespace

int main(int argc, char* argv[])
{
    QString work;
    QString clickhouseServer;
    qint64 sqliteEvents = 1000000;
    qint64 clickhouseEvents = 10000000;
    // An unknown option, or one without its value, clears `work` and ends the loop, which leads to
    // the usage text below. A count that is no number reads as 0, which skips SQLite, while
    // ClickHouse gets at least the 60 events of one package.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            work = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--clickhouse-server") == 0 && i + 1 < argc)
            clickhouseServer = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--sqlite-events") == 0 && i + 1 < argc)
            sqliteEvents = std::max<qint64>(0, std::atoll(argv[++i]));
        else if (std::strcmp(argv[i], "--clickhouse-events") == 0 && i + 1 < argc)
            clickhouseEvents = std::max<qint64>(EventsPerPackage, std::atoll(argv[++i]));
        else
            work.clear(), i = argc;
    }
    if (work.isEmpty()) {
        std::cerr << "usage: bench_usage --work DIR [--clickhouse-server PROGRAM] [--sqlite-events N]"
                     " [--clickhouse-events N]\n";
        return 2;
    }
    BenchFolder::PrepareEnvironment(work);
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    // Qt sees only the program name and leaves the bench's options alone. QCoreApplication keeps a
    // reference to this variable, so it has to live as long as `app`.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    // The collector is expected beside this program. The folder is known only once the application
    // object exists.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/norvex-collector");
    FigureReport report;
    bool sound = true;

    const QString sqliteWork = BenchFolder::Fresh(work + QStringLiteral("/sqlite"));
    const QString database = sqliteWork + QStringLiteral("/usage.sqlite");
    // The call to Measure stands left of the &&, so it runs even when `sound` is already false.
    // SQLite gets 20000 users and a target of 1000 ms.
    if (sqliteEvents > 0)
        sound = Measure("SQLite", program, {QStringLiteral("--db"), database},
                        sqliteWork + QStringLiteral("/collector.log"), sqliteEvents, 20000, 1000,
                        [&](const View& view, std::string& error) { return Sqlite3Seconds(database, view, error); },
                        "sqlite3", report)
                && sound;

    // Without a server the exit code rests on the SQLite figures alone.
    if (clickhouseServer.isEmpty()) {
        report.Print(std::cout);
        std::printf("usage ClickHouse: skipped, no clickhouse-server (scripts/setup --clickhouse installs it)\n");
        return sound && report.AllMet() ? 0 : 1;
    }
    const QString clickhouseWork = BenchFolder::Fresh(work + QStringLiteral("/clickhouse"));
    ClickHouseServer server;
    if (!server.Start(clickhouseServer, clickhouseWork + QStringLiteral("/server"), ClickHouseServer::FreePorts())) {
        std::cerr << "bench_usage: " << server.Error().toStdString() << "\n";
        return 1;
    }
    const QString url = QStringLiteral("clickhouse://127.0.0.1:%1/norvex").arg(server.GetPorts().http);
    // The collector speaks to the server over its HTTP port, clickhouse-client over the native TCP
    // one.
    const int tcp = server.GetPorts().tcp;
    // As ClickHouse asks of its writers: few large inserts. Every write makes a part per table
    // and view, and a part per few packages is more than merges keep up with; writes that wait
    // a fifth of a second for more packages keep the parts to a few per second.
    sound = Measure("ClickHouse", program,
                    {QStringLiteral("--store"), url, QStringLiteral("--batch-wait"), QStringLiteral("200")},
                    clickhouseWork + QStringLiteral("/collector.log"), clickhouseEvents, 100000, 300,
                    [&](const View& view, std::string& error) {
                        return ClickHouseClientSeconds(clickhouseWork, tcp, view, error);
                    },
                    "clickhouse-client", report,
                    [tcp](std::string& error) {
                        // OPTIMIZE with FINAL merges the parts of each partition into one and
                        // returns when that is done, so the views after it no longer combine parts
                        // while reading.
                        for (const char* table : {"usage_counts"}) {
                            QProcess client;
                            client.start(QStringLiteral("clickhouse-client"),
                                         {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                          QString::number(tcp), QStringLiteral("--query"),
                                          QStringLiteral("OPTIMIZE TABLE norvex.%1 FINAL").arg(QLatin1String(table))});
                            // Allows a quarter of an hour. The wait is also false when the client
                            // never started, which then counts as a failed merge.
                            if (!client.waitForFinished(900000) || client.exitCode() != 0) {
                                error = "cannot merge " + std::string(table) + ": "
                                        + QString::fromUtf8(client.readAllStandardError()).left(300).toStdString();
                                return false;
                            }
                        }
                        return true;
                    })
            && sound;
    report.Print(std::cout);
    // Zero only when every load and view went through and each figure met its target, so a script
    // can rely on the exit code.
    return sound && report.AllMet() ? 0 : 1;
}
