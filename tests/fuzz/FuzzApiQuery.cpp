// Any dashboard API query: the reader never crashes, says why when it refuses, and what it
// accepts is what was asked: only the path's parameters, once each, a bucket of "hour" or
// "day", a limit in range, and time bounds in the stored reception times' form (so they
// compare with them, and with each other, as text) naming the instant that was given.
#include "collector/ApiQuery.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

using Norvex::Collector::ApiQuery;

namespace {

const char* const Paths[] = {"/api/summary",  "/api/timeline", "/api/names",  "/api/products",
                             "/api/settings", "/api/events",   "/api/filters", "/api/other"};

std::set<std::string> Allowed(const std::string& path)
{
    if (path == "/api/filters")
        return {};
    std::set<std::string> allowed = {"key", "version", "from", "to"};
    if (path == "/api/timeline")
        allowed.insert("bucket");
    if (path == "/api/events")
        allowed.insert("limit");
    return allowed;
}

// The instant a given time names; zone-less times are UTC.
QDateTime Given(const std::string& text)
{
    QDateTime time = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time;
}

void CheckBound(const std::multimap<std::string, std::string>& query, const char* name, const QString& stored)
{
    const auto it = query.find(name);
    if (it == query.end() || it->second.empty()) {
        if (!stored.isEmpty())
            std::abort();
        return;
    }
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    const QDateTime read = QDateTime::fromString(stored, Qt::ISODateWithMs);
    if (!form.match(stored).hasMatch() || !read.isValid() || read != Given(it->second))
        std::abort();
}

} // namespace

// The first byte picks the path; the rest is the decoded query, "&" between parameters and
// the first "=" of each between its name and its value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string path = Paths[data[0] % (sizeof Paths / sizeof *Paths)];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::multimap<std::string, std::string> query;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string field = text.substr(start, end - start);
        const std::size_t equals = field.find('=');
        if (equals == std::string::npos)
            query.emplace(field, std::string());
        else
            query.emplace(field.substr(0, equals), field.substr(equals + 1));
        start = end + 1;
    }

    ApiQuery parsed;
    if (!parsed.Parse(path, query)) {
        if (parsed.Error().isEmpty())
            std::abort();
        return 0;
    }
    const std::set<std::string> allowed = Allowed(path);
    for (const auto& entry : query) {
        if (!allowed.count(entry.first) || query.count(entry.first) != 1)
            std::abort();
    }
    const auto given = [&query](const char* name) {
        const auto it = query.find(name);
        return it == query.end() ? std::optional<QString>() : QString::fromStdString(it->second);
    };
    const auto& filter = parsed.Filter();
    if (filter.productKey != given("key") || filter.productVersion != given("version"))
        std::abort();
    if (parsed.Bucket() != given("bucket").value_or(QStringLiteral("hour")).toStdString())
        std::abort();
    if (parsed.Bucket() != "hour" && parsed.Bucket() != "day")
        std::abort();
    if (parsed.Latest() < 1 || parsed.Latest() > ApiQuery::MostLatestEvents
        || (!query.count("limit") && parsed.Latest() != ApiQuery::DefaultLatestEvents))
        std::abort();
    CheckBound(query, "from", filter.from);
    CheckBound(query, "to", filter.to);
    if (!filter.from.isEmpty() && !filter.to.isEmpty()
        && !(QDateTime::fromString(filter.from, Qt::ISODateWithMs) < QDateTime::fromString(filter.to, Qt::ISODateWithMs)))
        std::abort();
    return 0;
}
