/*
 * Answers the HTTP requests of a read-only statistics page: its static files, and a JSON or CSV
 * API over the store. Answer is the entry point and settles path, method and token in that order,
 * then hands over to Asset or Api. Api parses the query once, serves the plain counts itself and
 * passes other paths to Usage, which derives shares, rankings and cohorts. Each API branch reads
 * from the store, answers 503 if that fails, and shapes the rows, mostly through a UsageTable that
 * TableAnswer turns into the format asked for. The answers are built by helpers that end in
 * WithHeaders, so they carry the same security headers.
 */
#include "collector/Dashboard.h"

#include "collector/ApiQuery.h"
#include "collector/UsageTable.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <map>
#include <tuple>

// Resource initialisation has to be named outside any namespace.
static void InitDashboardResources()
{
    // Registers the files compiled in under :/dashboard, which Asset opens later. When such
    // resources sit in a static library, the linker can drop their automatic registration, and
    // without this call the page's files would then not be found.
    Q_INIT_RESOURCE(dashboard);
}

namespace Norvex::Collector {

namespace {

constexpr char JsonType[] = "application/json; charset=utf-8";
constexpr char TextType[] = "text/plain; charset=utf-8";
// Beyond this many periods the timeline shows only the periods that have events.
constexpr int MostFilledPeriods = 5000;

// Nothing but our own files may run or load: a value that slipped past escaping still cannot
// execute, fetch or frame anything.
constexpr char SecurityPolicy[] = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:;"
                                  " connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct AssetFile
{
    const char* path;
    const char* resource;
    const char* type;
};

// Request paths are compared with this table as whole strings, and the file opened is the one
// named here. No part of a request's path ever becomes part of a file name, so a new page file
// needs its own row.
constexpr AssetFile Assets[] = {
    {"/", ":/dashboard/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/dashboard/index.html", "text/html; charset=utf-8"},
    {"/dashboard.js", ":/dashboard/dashboard.js", "text/javascript; charset=utf-8"},
    {"/dashboard.css", ":/dashboard/dashboard.css", "text/css; charset=utf-8"},
};
constexpr char ChartJsPath[] = "/vendor/chart.js";

// Takes the finished answer and appends, so headers set before the call stay and callers can still
// add more to the result, as Answer does for 401 and 405. An answer built without passing through
// here would lack the content policy.
DashboardAnswer WithHeaders(DashboardAnswer answer)
{
    answer.headers.emplace_back("Content-Security-Policy", SecurityPolicy);
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
    return answer;
}

DashboardAnswer Text(int status, const std::string& text)
{
    DashboardAnswer answer;
    answer.status = status;
    answer.contentType = TextType;
    answer.body = text + "\n";
    return WithHeaders(std::move(answer));
}

// Compact JSON with <, > and & as escapes: a value can then never close or open markup,
// whatever a client takes the answer for.
DashboardAnswer Json(int status, const QJsonObject& object)
{
    const QByteArray compact = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::string body;
    body.reserve(static_cast<std::size_t>(compact.size()) + 16);
    for (const char c : compact) {
        switch (c) {
        case '<':
            body += "\\u003c";
            break;
        case '>':
            body += "\\u003e";
            break;
        case '&':
            body += "\\u0026";
            break;
        default:
            body += c;
        }
    }
    DashboardAnswer answer;
    answer.status = status;
    answer.contentType = JsonType;
    answer.body = std::move(body);
    // The figures change as events come in and may be behind the token, so neither a browser nor a
    // proxy should keep a copy.
    answer.headers.emplace_back("Cache-Control", "no-store");
    return WithHeaders(std::move(answer));
}

DashboardAnswer JsonError(int status, const QString& message)
{
    return Json(status, QJsonObject{{QStringLiteral("error"), message}});
}

// A table as the request asks for it: CSV named after the path, or JSON with the rows under
// `key` beside what `head` holds.
DashboardAnswer TableAnswer(const ApiQuery& request, const std::string& path, const UsageTable& table, const char* key,
                            QJsonObject head = {})
{
    // `head` is the function's own copy, so adding the rows does not touch the caller's object. In
    // CSV there is no place for the values beside the rows: `head` and `key` are then ignored, and
    // a caller who needs those values has to ask for JSON.
    if (!request.Csv()) {
        head.insert(QLatin1String(key), table.Objects());
        return Json(200, head);
    }
    DashboardAnswer answer;
    answer.contentType = "text/csv; charset=utf-8";
    answer.body = table.Csv();
    // Takes what follows the last slash: /api/exception-free is saved as exception-free.csv. The
    // path goes into the header unescaped, which relies on callers having matched it against a
    // fixed route first, so that it holds no quote or line break.
    answer.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + path.substr(path.rfind('/') + 1) + ".csv\"");
    answer.headers.emplace_back("Cache-Control", "no-store");
    return WithHeaders(std::move(answer));
}

// Anything other than week or month, an empty name included, falls back to days.
UsageBucket BucketOf(const std::string& name)
{
    return name == "week" ? UsageBucket::Week : name == "month" ? UsageBucket::Month : UsageBucket::Day;
}

// Every period from the first to the last, with zero for those without events, so that the
// line chart shows quiet hours as quiet instead of drawing across them.
QJsonArray TimelinePoints(const std::vector<TimeCount>& counts, bool byHour)
{
    // Completes a bucket to a full UTC time: an hour bucket ends in its hour, such as T07, and
    // gets minutes and seconds, while a day bucket gets midnight. The Z matters, since a time read
    // as local could skip or repeat an hour when the clocks change, and the steps below would miss
    // buckets.
    const auto start = [byHour](const QString& bucket) {
        return QDateTime::fromString(bucket + (byHour ? QStringLiteral(":00:00Z") : QStringLiteral("T00:00:00Z")),
                                     Qt::ISODate);
    };
    const auto next = [byHour](const QDateTime& time) { return byHour ? time.addSecs(3600) : time.addDays(1); };
    QJsonArray points;
    const auto add = [&points](const QDateTime& time, qint64 events) {
        points.append(QJsonObject{{QStringLiteral("start"), time.toString(Qt::ISODate)},
                                  {QStringLiteral("events"), events}});
    };
    if (counts.empty())
        return points;
    // Counts must come in ascending order with one entry per bucket: the ends are taken from the
    // front and the back, and the loop below moves through the entries just once.
    const QDateTime first = start(counts.front().bucket);
    const QDateTime last = start(counts.back().bucket);
    // The distance between the ends, not the number of points: from 07 to 10 it is 3, and four
    // points are drawn. It is worked out before the loop so that two events years apart cannot
    // make the answer grow without limit.
    const qint64 periods = byHour ? first.secsTo(last) / 3600 : first.daysTo(last);
    if (!first.isValid() || !last.isValid() || periods > MostFilledPeriods) {
        for (const TimeCount& count : counts)
            add(start(count.bucket), count.events);
        return points;
    }
    std::size_t index = 0;
    // Walks the calendar and consumes a count when its start is reached. With 4 events at 07 and 2
    // at 09, it adds 4 for 07, then 0 for 08 because the next count is not due yet, then 2 for 09.
    // A count whose start never equals a step would hold back all that follow it.
    for (QDateTime time = first; time <= last; time = next(time)) {
        qint64 events = 0;
        if (index < counts.size() && start(counts[index].bucket) == time)
            events = counts[index++].events;
        add(time, events);
    }
    return points;
}

} // namespace

Dashboard::Dashboard(StatisticsStore& store, DashboardConfig config) : m_store(store), m_config(std::move(config))
{
    InitDashboardResources();
}

bool Dashboard::Serves(const std::string& path)
{
    // Claims the whole /api/ prefix, known route or not. A mistyped API path therefore goes
    // through the token check and gets its 404 as JSON from the end of Usage, not as the plain
    // text for unknown pages.
    if (path.rfind("/api/", 0) == 0 || path == ChartJsPath)
        return true;
    return std::any_of(std::begin(Assets), std::end(Assets), [&path](const AssetFile& asset) { return path == asset.path; });
}

bool Dashboard::Authorized(const std::string& authorization) const
{
    // An empty token in the configuration turns the check off. It also has to be ruled out here
    // because the loop below takes a remainder by the token's length, which must not be zero.
    if (m_config.token.empty())
        return true;
    const std::string prefix = "Bearer ";
    if (authorization.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string given = authorization.substr(prefix.size());
    // Compares every byte whatever the first difference, so the time taken tells nothing.
    unsigned char difference = given.size() == m_config.token.size() ? 0 : 1;
    // Differences are only ever added to the flag, so a length mismatch noted above cannot be
    // undone by matching bytes. The remainder keeps the index inside the token when the given one
    // is longer: against a 3-byte token, byte 4 is compared with byte 1, and the answer is false
    // already because of the length.
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ m_config.token[i % m_config.token.size()]);
    return difference == 0;
}

DashboardAnswer Dashboard::Answer(const std::string& method, const std::string& path,
                                  const std::multimap<std::string, std::string>& query,
                                  const std::string& authorization) const
{
    // The order of these checks decides what a caller learns. Unknown paths get 404 whatever the
    // method, and a wrong method gets 405 before any token is asked for. Page files are answered
    // ahead of the token check, since the browser has to load the page before it can send a token
    // with its API calls.
    if (!Serves(path))
        return Text(404, "unknown page; the dashboard is at /");
    if (method != "GET" && method != "HEAD") {
        DashboardAnswer answer = Text(405, "the dashboard is read-only; it answers GET only");
        answer.headers.emplace_back("Allow", "GET, HEAD");
        return answer;
    }
    if (path.rfind("/api/", 0) != 0)
        return Asset(path);
    if (!Authorized(authorization)) {
        DashboardAnswer answer = JsonError(401, QStringLiteral("this collector asks for its access token"));
        answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"norvex-collector\"");
        return answer;
    }
    return Api(path, query);
}

DashboardAnswer Dashboard::Asset(const std::string& path) const
{
    if (path == ChartJsPath) {
        // Opened anew for each request, so a Chart.js installed or replaced while the collector
        // runs is picked up without a restart. Its path comes from the configuration, not from the
        // compiled-in files, and a failure to open it is answered with the path that was tried.
        QFile file(m_config.chartJsPath);
        if (!file.open(QIODevice::ReadOnly))
            return Text(404, "Chart.js is not installed at " + m_config.chartJsPath.toStdString()
                                 + " (Debian package libjs-chart.js)");
        const QByteArray content = file.readAll();
        DashboardAnswer answer;
        answer.contentType = "text/javascript; charset=utf-8";
        answer.body.assign(content.constData(), static_cast<std::size_t>(content.size()));
        return WithHeaders(std::move(answer));
    }
    for (const AssetFile& asset : Assets) {
        if (path != asset.path)
            continue;
        QFile file(QString::fromLatin1(asset.resource));
        // These files are part of the program, so failing to open one is the server's error and
        // gets 500, unlike a missing Chart.js, which depends on what is installed.
        if (!file.open(QIODevice::ReadOnly))
            return Text(500, std::string("the page's file ") + asset.resource + " is missing from this build");
        const QByteArray content = file.readAll();
        DashboardAnswer answer;
        answer.contentType = asset.type;
        answer.body.assign(content.constData(), static_cast<std::size_t>(content.size()));
        return WithHeaders(std::move(answer));
    }
    return Text(404, "unknown page; the dashboard is at /");
}

DashboardAnswer Dashboard::Api(const std::string& path, const std::multimap<std::string, std::string>& query) const
{
    ApiQuery request;
    // Parsing comes before the first read of the store, so a malformed query costs no store access
    // and is reported as 400, the caller's mistake. The branches below and Usage take their
    // filter, bucket and limits from this one object.
    if (!request.Parse(path, query))
        return JsonError(400, request.Error());
    const EventFilter& filter = request.Filter();
    // Reads the store's error text when called, not when defined, so it belongs directly after the
    // read that failed.
    const auto storeError = [this] { return JsonError(503, QStringLiteral("cannot read the store: ") + m_store.LastError()); };

    if (path == "/api/summary") {
        StoreTotals totals;
        if (!m_store.ReadTotals(totals, filter))
            return storeError();
        return Json(200, QJsonObject{{QStringLiteral("packages"), totals.packages},
                                     {QStringLiteral("events"), totals.events},
                                     {QStringLiteral("bodyBytes"), totals.bodyBytes},
                                     {QStringLiteral("settingsRequests"), totals.settingsRequests},
                                     {QStringLiteral("firstReceived"), totals.firstReceived},
                                     {QStringLiteral("lastReceived"), totals.lastReceived}});
    }
    if (path == "/api/timeline") {
        const bool byHour = request.Bucket() == "hour";
        std::vector<TimeCount> counts;
        // The number is how much of a timestamp's text makes up a bucket: the first 10 characters
        // are the date, and 13 include the T and the hour. TimelinePoints completes the text by
        // the same flag, so the two must agree.
        if (!m_store.ReadTimeline(byHour ? 13 : 10, counts, filter))
            return storeError();
        return Json(200, QJsonObject{{QStringLiteral("bucket"), QString::fromStdString(request.Bucket())},
                                     {QStringLiteral("timeZone"), QStringLiteral("UTC")},
                                     {QStringLiteral("points"), TimelinePoints(counts, byHour)}});
    }
    if (path == "/api/names") {
        std::vector<NameCount> counts;
        if (!m_store.ReadCountsByName(counts, filter))
            return storeError();
        UsageTable names({QStringLiteral("name"), QStringLiteral("events")});
        for (const NameCount& count : counts)
            names.Add({count.name, count.count});
        return TableAnswer(request, path, names, "names");
    }
    if (path == "/api/products" || path == "/api/filters") {
        std::vector<ProductCount> counts;
        if (!m_store.ReadCountsByProduct(counts, path == "/api/filters" ? EventFilter() : filter))
            return storeError();
        if (path == "/api/filters") {
            // What the filters offer comes from everything stored, so narrowing never hides
            // the way back.
            QJsonArray products;
            // Groups rows by comparing each with the last product added, so rows of one product
            // must be adjacent. Rows A 1, A 2, B 1 give A with versions 1 and 2, then B with
            // version 1; in the order A, B, A, product A would be listed twice.
            for (const ProductCount& count : counts) {
                if (products.isEmpty()
                    || products.last().toObject().value(QStringLiteral("productKey")).toString() != count.productKey)
                    products.append(QJsonObject{{QStringLiteral("productKey"), count.productKey},
                                                {QStringLiteral("versions"), QJsonArray()}});
                // Qt's JSON values are copies, so changing the product or its versions does not
                // reach the array. The changed version list goes back into the product, and the
                // product back into the last place.
                QJsonObject product = products.last().toObject();
                QJsonArray versions = product.value(QStringLiteral("versions")).toArray();
                versions.append(count.productVersion);
                product.insert(QStringLiteral("versions"), versions);
                products.replace(products.size() - 1, product);
            }
            // Looked up on each request, like the file itself in Asset, so the page can tell
            // whether charts can be drawn and name the path if they cannot.
            const bool charts = QFile::exists(m_config.chartJsPath);
            return Json(200, QJsonObject{{QStringLiteral("products"), products},
                                         {QStringLiteral("chartJs"),
                                          QJsonObject{{QStringLiteral("available"), charts},
                                                      {QStringLiteral("path"), m_config.chartJsPath}}}});
        }
        UsageTable products({QStringLiteral("productKey"), QStringLiteral("productVersion"), QStringLiteral("packages"),
                             QStringLiteral("events")});
        for (const ProductCount& count : counts)
            products.Add({count.productKey, count.productVersion, count.packages, count.events});
        return TableAnswer(request, path, products, "products");
    }
    if (path == "/api/settings") {
        std::vector<CodeCount> counts;
        if (!m_store.ReadSettingsCounts(counts, filter))
            return storeError();
        UsageTable answers({QStringLiteral("errorCode"), QStringLiteral("allowed"), QStringLiteral("requests")});
        // The middle column is derived: error code 0 is the answer that allows, and any other code
        // counts as a refusal.
        for (const CodeCount& count : counts)
            answers.Add({count.errorCode, count.errorCode == 0, count.count});
        return TableAnswer(request, path, answers, "answers");
    }
    if (path == "/api/events") {
        std::vector<StoredEvent> events;
        // The result is walked backwards below, so the newest event stands on top only as long as
        // ReadEvents returns the oldest first.
        if (!m_store.ReadEvents(request.Latest(), events, filter))
            return storeError();
        UsageTable list({QStringLiteral("id"), QStringLiteral("packageId"), QStringLiteral("receivedAt"),
                         QStringLiteral("productKey"), QStringLiteral("productVersion"), QStringLiteral("name"),
                         QStringLiteral("params")});
        // Newest first: the table is read from the top.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            QJsonArray params;
            for (const PackageParam& param : it->params)
                params.append(QJsonObject{{QStringLiteral("name"), param.name},
                                          {QStringLiteral("type"), param.type},
                                          {QStringLiteral("value"), param.value}});
            list.Add({it->id, it->packageId, it->receivedAt, it->productKey, it->productVersion, it->name, params});
        }
        return TableAnswer(request, path, list, "events");
    }
    // Usage does the remaining matching and also answers paths that no branch knows, so a route
    // added to either method must be tested before its final return.
    return Usage(path, request);
}

DashboardAnswer Dashboard::Usage(const std::string& path, const ApiQuery& request) const
{
    const EventFilter& filter = request.Filter();
    const auto storeError = [this] { return JsonError(503, QStringLiteral("cannot read the store: ") + m_store.LastError()); };
    const auto share = &UsageTable::Share;

    if (path == "/api/users") {
        std::vector<UserPeriod> periods;
        if (!m_store.ReadUsers(BucketOf(request.Bucket()), periods, filter))
            return storeError();
        UsageTable points({QStringLiteral("start"), QStringLiteral("users"), QStringLiteral("new"),
                           QStringLiteral("returning"), QStringLiteral("events")});
        // Returning users are not read but derived, as those of the period who are not new: 10
        // users with 3 new ones leave 7. This needs newUsers to be a part of users, never a
        // separate count.
        for (const UserPeriod& period : periods)
            points.Add({period.start, period.users, period.newUsers, period.users - period.newUsers, period.events});
        return TableAnswer(request, path, points, "points",
                           QJsonObject{{QStringLiteral("bucket"), QString::fromStdString(request.Bucket())}});
    }
    if (path == "/api/adoption") {
        std::vector<VersionDay> days;
        if (!m_store.ReadAdoption(days, filter))
            return storeError();
        UsageTable rows({QStringLiteral("day"), QStringLiteral("productKey"), QStringLiteral("productVersion"),
                         QStringLiteral("users"), QStringLiteral("dayUsers"), QStringLiteral("share")});
        // The share is the version's users out of the users of that day, with the part first and
        // the whole second: 30 of 120 is a quarter.
        for (const VersionDay& day : days)
            rows.Add({day.day, day.productKey, day.productVersion, day.users, day.dayUsers, share(day.users, day.dayUsers)});
        return TableAnswer(request, path, rows, "rows");
    }
    if (path == "/api/exceptions") {
        std::vector<ExceptionCount> counts;
        if (!m_store.ReadExceptions(counts, filter))
            return storeError();
        const bool byUsers = request.By() == "users";
        // The largest first by what was asked, then by the other figure, then by name.
        std::stable_sort(counts.begin(), counts.end(), [byUsers](const ExceptionCount& a, const ExceptionCount& b) {
            // Swapping a and b inside the comparison makes both figures sort downwards. By users,
            // 3 users with 10 events come before 2 users with 50 events; by events it is the other
            // way round. The comparison does not look at the name: full ties keep the order in
            // which the store returned them, which is why the sort has to be stable.
            return byUsers ? std::tie(b.users, b.events) < std::tie(a.users, a.events)
                           : std::tie(b.events, b.users) < std::tie(a.events, a.users);
        });
        UsageTable rows({QStringLiteral("exception"), QStringLiteral("productKey"), QStringLiteral("productVersion"),
                         QStringLiteral("events"), QStringLiteral("users")});
        // The limit is applied after sorting, because cutting first could drop the largest rows.
        // The cast expects a limit that is not negative; a negative one would become huge and let
        // all rows through.
        for (std::size_t i = 0; i < counts.size() && i < static_cast<std::size_t>(request.Limit()); ++i)
            rows.Add({counts[i].exception, counts[i].productKey, counts[i].productVersion, counts[i].events,
                      counts[i].users});
        return TableAnswer(request, path, rows, "rows", QJsonObject{{QStringLiteral("by"), QString::fromStdString(request.By())}});
    }
    if (path == "/api/exception-free") {
        std::vector<ExceptionFreeDay> days;
        if (!m_store.ReadExceptionFree(days, filter))
            return storeError();
        UsageTable rows({QStringLiteral("day"), QStringLiteral("productKey"), QStringLiteral("productVersion"),
                         QStringLiteral("users"), QStringLiteral("withException"), QStringLiteral("share")});
        // The two last columns point opposite ways: withException counts the users who met an
        // exception, while the share is of those who did not. With 40 users and 2 of them
        // affected, the row holds 2 and the share of 38 in 40.
        for (const ExceptionFreeDay& day : days)
            rows.Add({day.day, day.productKey, day.productVersion, day.users, day.withException,
                      share(day.users - day.withException, day.users)});
        return TableAnswer(request, path, rows, "rows");
    }
    if (path == "/api/parameters") {
        std::vector<NameParameters> names;
        if (!m_store.ReadParameters(names, filter))
            return storeError();
        // A CSV line cannot hold a list, so a name gets one line per parameter, and its event
        // count is repeated on each. A name with 100 events and two parameters gives two lines of
        // 100, so adding up that column counts events more than once. The JSON form below keeps
        // one entry per name.
        if (request.Csv()) {
            UsageTable rows({QStringLiteral("name"), QStringLiteral("events"), QStringLiteral("parameter")});
            // A name without parameters keeps its line, with none named.
            for (const NameParameters& name : names) {
                for (const QString& parameter : name.parameters)
                    rows.Add({name.name, name.events, parameter});
                if (name.parameters.empty())
                    rows.Add({name.name, name.events, QString()});
            }
            return TableAnswer(request, path, rows, "names");
        }
        QJsonArray list;
        for (const NameParameters& name : names) {
            QJsonArray parameters;
            for (const QString& parameter : name.parameters)
                parameters.append(parameter);
            list.append(QJsonObject{{QStringLiteral("name"), name.name},
                                    {QStringLiteral("events"), name.events},
                                    {QStringLiteral("parameters"), parameters}});
        }
        return Json(200, QJsonObject{{QStringLiteral("names"), list}});
    }
    if (path == "/api/values") {
        std::vector<ValueCount> values;
        qint64 events = 0;
        if (!m_store.ReadValues(request.Name(), request.Param(), values, events, filter))
            return storeError();
        // Events that do not carry the parameter count under the empty value.
        qint64 carried = 0;
        // Adds up the events that have some value, to find those without one. With 10 events in
        // all, 4 for "a" and 1 for an empty value, 5 are carried and the other 5 join the empty
        // value, making 6. When nothing is left over, no row is added. This has to come before
        // sorting and cutting, as it can change which value is largest.
        for (const ValueCount& value : values)
            carried += value.events;
        if (events > carried) {
            const auto empty = std::find_if(values.begin(), values.end(), [](const ValueCount& v) { return v.value.isEmpty(); });
            if (empty == values.end())
                values.push_back(ValueCount{QString(), events - carried});
            else
                empty->events += events - carried;
        }
        std::stable_sort(values.begin(), values.end(), [](const ValueCount& a, const ValueCount& b) {
            // Most events first, and equal counts in order of value, so the rows that a limit
            // keeps do not depend on the order the store used.
            return a.events != b.events ? a.events > b.events : a.value < b.value;
        });
        UsageTable rows({QStringLiteral("value"), QStringLiteral("events"), QStringLiteral("share")});
        // Shares are taken of all events, not of the rows shown. A limit of 1 in the example above
        // gives one row with 6 of 10, and the shares then add up to less than the whole.
        for (std::size_t i = 0; i < values.size() && i < static_cast<std::size_t>(request.Limit()); ++i)
            rows.Add({values[i].value, values[i].events, share(values[i].events, events)});
        return TableAnswer(request, path, rows, "rows",
                           QJsonObject{{QStringLiteral("name"), request.Name()},
                                       {QStringLiteral("param"), request.Param()},
                                       {QStringLiteral("events"), events}});
    }
    if (path == "/api/retention") {
        std::vector<RetentionCell> cells;
        if (!m_store.ReadRetention(request.Weeks(), cells, filter))
            return storeError();
        // The size of each week's cohort is its active count at offset 0. It is collected in a
        // pass of its own because each row below needs it, and so the cells may come in any order.
        std::map<QString, qint64> cohorts;
        for (const RetentionCell& cell : cells) {
            if (cell.offset == 0)
                cohorts[cell.week] = cell.active;
        }
        UsageTable rows({QStringLiteral("week"), QStringLiteral("users"), QStringLiteral("offset"),
                         QStringLiteral("active"), QStringLiteral("share")});
        // Each cell is set against its cohort: 20 active at offset 0 and 5 at offset 1 give a
        // second row with 20 users, 5 active and the share of 5 in 20. For a week without an
        // offset 0 cell the map's lookup creates a zero, so its rows show 0 users.
        for (const RetentionCell& cell : cells)
            rows.Add({cell.week, cohorts[cell.week], cell.offset, cell.active, share(cell.active, cohorts[cell.week])});
        return TableAnswer(request, path, rows, "rows", QJsonObject{{QStringLiteral("weeks"), request.Weeks()}});
    }
    // Reached when no branch here or in Api matched. The list is written by hand, so a new route
    // has to be added to it as well.
    return JsonError(404, QStringLiteral("unknown API path; the API has /api/summary, /api/timeline, /api/names,"
                                         " /api/products, /api/settings, /api/events, /api/filters, /api/users,"
                                         " /api/adoption, /api/exceptions, /api/exception-free, /api/parameters,"
                                         " /api/values and /api/retention"));
}

} // namespace Norvex::Collector
