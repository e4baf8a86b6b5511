#include "collector/Dashboard.h"

#include "collector/ApiQuery.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

// Resource initialisation has to be named outside any namespace.
static void InitDashboardResources()
{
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

constexpr AssetFile Assets[] = {
    {"/", ":/dashboard/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/dashboard/index.html", "text/html; charset=utf-8"},
    {"/dashboard.js", ":/dashboard/dashboard.js", "text/javascript; charset=utf-8"},
    {"/dashboard.css", ":/dashboard/dashboard.css", "text/css; charset=utf-8"},
};
constexpr char ChartJsPath[] = "/vendor/chart.js";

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
    answer.headers.emplace_back("Cache-Control", "no-store");
    return WithHeaders(std::move(answer));
}

DashboardAnswer JsonError(int status, const QString& message)
{
    return Json(status, QJsonObject{{QStringLiteral("error"), message}});
}

// Every period from the first to the last, with zero for those without events, so that the
// line chart shows quiet hours as quiet instead of drawing across them.
QJsonArray TimelinePoints(const std::vector<TimeCount>& counts, bool byHour)
{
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
    const QDateTime first = start(counts.front().bucket);
    const QDateTime last = start(counts.back().bucket);
    const qint64 periods = byHour ? first.secsTo(last) / 3600 : first.daysTo(last);
    if (!first.isValid() || !last.isValid() || periods > MostFilledPeriods) {
        for (const TimeCount& count : counts)
            add(start(count.bucket), count.events);
        return points;
    }
    std::size_t index = 0;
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
    if (path.rfind("/api/", 0) == 0 || path == ChartJsPath)
        return true;
    return std::any_of(std::begin(Assets), std::end(Assets), [&path](const AssetFile& asset) { return path == asset.path; });
}

bool Dashboard::Authorized(const std::string& authorization) const
{
    if (m_config.token.empty())
        return true;
    const std::string prefix = "Bearer ";
    if (authorization.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string given = authorization.substr(prefix.size());
    // Compares every byte whatever the first difference, so the time taken tells nothing.
    unsigned char difference = given.size() == m_config.token.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ m_config.token[i % m_config.token.size()]);
    return difference == 0;
}

DashboardAnswer Dashboard::Answer(const std::string& method, const std::string& path,
                                  const std::multimap<std::string, std::string>& query,
                                  const std::string& authorization) const
{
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
    if (!request.Parse(path, query))
        return JsonError(400, request.Error());
    const EventFilter& filter = request.Filter();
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
        QJsonArray names;
        for (const NameCount& count : counts)
            names.append(QJsonObject{{QStringLiteral("name"), count.name}, {QStringLiteral("events"), count.count}});
        return Json(200, QJsonObject{{QStringLiteral("names"), names}});
    }
    if (path == "/api/products" || path == "/api/filters") {
        std::vector<ProductCount> counts;
        if (!m_store.ReadCountsByProduct(counts, path == "/api/filters" ? EventFilter() : filter))
            return storeError();
        if (path == "/api/filters") {
            // What the filters offer comes from everything stored, so narrowing never hides
            // the way back.
            QJsonArray products;
            for (const ProductCount& count : counts) {
                if (products.isEmpty()
                    || products.last().toObject().value(QStringLiteral("productKey")).toString() != count.productKey)
                    products.append(QJsonObject{{QStringLiteral("productKey"), count.productKey},
                                                {QStringLiteral("versions"), QJsonArray()}});
                QJsonObject product = products.last().toObject();
                QJsonArray versions = product.value(QStringLiteral("versions")).toArray();
                versions.append(count.productVersion);
                product.insert(QStringLiteral("versions"), versions);
                products.replace(products.size() - 1, product);
            }
            const bool charts = QFile::exists(m_config.chartJsPath);
            return Json(200, QJsonObject{{QStringLiteral("products"), products},
                                         {QStringLiteral("chartJs"),
                                          QJsonObject{{QStringLiteral("available"), charts},
                                                      {QStringLiteral("path"), m_config.chartJsPath}}}});
        }
        QJsonArray products;
        for (const ProductCount& count : counts)
            products.append(QJsonObject{{QStringLiteral("productKey"), count.productKey},
                                        {QStringLiteral("productVersion"), count.productVersion},
                                        {QStringLiteral("packages"), count.packages},
                                        {QStringLiteral("events"), count.events}});
        return Json(200, QJsonObject{{QStringLiteral("products"), products}});
    }
    if (path == "/api/settings") {
        std::vector<CodeCount> counts;
        if (!m_store.ReadSettingsCounts(counts, filter))
            return storeError();
        QJsonArray answers;
        for (const CodeCount& count : counts)
            answers.append(QJsonObject{{QStringLiteral("errorCode"), count.errorCode},
                                       {QStringLiteral("allowed"), count.errorCode == 0},
                                       {QStringLiteral("requests"), count.count}});
        return Json(200, QJsonObject{{QStringLiteral("answers"), answers}});
    }
    if (path == "/api/events") {
        std::vector<StoredEvent> events;
        if (!m_store.ReadEvents(request.Latest(), events, filter))
            return storeError();
        QJsonArray list;
        // Newest first: the table is read from the top.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            QJsonArray params;
            for (const PackageParam& param : it->params)
                params.append(QJsonObject{{QStringLiteral("name"), param.name},
                                          {QStringLiteral("type"), param.type},
                                          {QStringLiteral("value"), param.value}});
            list.append(QJsonObject{{QStringLiteral("id"), it->id},
                                    {QStringLiteral("packageId"), it->packageId},
                                    {QStringLiteral("receivedAt"), it->receivedAt},
                                    {QStringLiteral("productKey"), it->productKey},
                                    {QStringLiteral("productVersion"), it->productVersion},
                                    {QStringLiteral("name"), it->name},
                                    {QStringLiteral("params"), params}});
        }
        return Json(200, QJsonObject{{QStringLiteral("events"), list}});
    }
    return JsonError(404, QStringLiteral("unknown API path; the API has /api/summary, /api/timeline, /api/names,"
                                         " /api/products, /api/settings, /api/events and /api/filters"));
}

} // namespace Norvex::Collector
