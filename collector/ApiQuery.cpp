/*
 * Turns the path and query of an API request into checked members. Parse first settles from the
 * path which parameters are allowed and which defaults hold, then takes each parameter in turn,
 * and last checks what concerns several of them. The first fault ends it through Fail. Members set
 * before that keep their values, so they count only after Parse has returned true, and an object
 * used a second time would start from the first request's values.
 */
#include "collector/ApiQuery.h"

#include <QDateTime>

#include <algorithm>
#include <set>
#include <string>

namespace Norvex::Collector {

namespace {

// A time the user gave; without a zone it is read as UTC, the dashboard's only zone.
QDateTime ParseTime(const std::string& text)
{
    QDateTime time = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    // Relabels the time without converting it: 12:00 stays 12:00, now in UTC. A time given with
    // +02:00 skips this and becomes 10:00 below. An invalid time stays invalid, which the caller
    // checks.
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.toUTC();
}

// The stored reception times have four-digit years; a time given with a zone can leave them
// (9999-12-31T23:30-01:00 is in the year 10000), and has no text to compare with them.
bool HasStoredForm(const QDateTime& utc)
{
    return utc.date().year() >= 1 && utc.date().year() <= 9999;
}

// A whole number from `least` to `most` in decimal digits only, or -1.
int Number(const std::string& text, int least, int most)
{
    // Nine digits at most keep the value below the limit of int, so stoi cannot throw. Signs and
    // blanks are refused, leading zeros are not: "007" is 7.
    if (text.empty() || text.size() > 9
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const int number = std::stoi(text);
    return number >= least && number <= most ? number : -1;
}

} // namespace

// Returns false so that a check can report and leave in one statement.
bool ApiQuery::Fail(const QString& error)
{
    m_error = error;
    return false;
}

bool ApiQuery::Parse(const std::string& path, const std::multimap<std::string, std::string>& query)
{
    // The paths whose answer can also be had as CSV; only these take "format".
    static const std::set<std::string> tables = {"/api/names",      "/api/products",       "/api/settings",
                                                 "/api/events",     "/api/users",          "/api/adoption",
                                                 "/api/exceptions", "/api/exception-free", "/api/parameters",
                                                 "/api/values",     "/api/retention"};
    // An unknown path is not refused here; it just gets these four.
    std::set<std::string> allowed = {"key", "version", "from", "to"};
    if (tables.count(path))
        allowed.insert("format");
    if (path == "/api/timeline" || path == "/api/users")
        allowed.insert("bucket");
    if (path == "/api/users")
        m_bucket = "day";
    if (path == "/api/events" || path == "/api/exceptions" || path == "/api/values")
        allowed.insert("limit");
    if (path == "/api/values") {
        allowed.insert({"name", "param"});
        // Set before the query is read, so that a given limit replaces it.
        m_limit = DefaultValues;
    }
    if (path == "/api/exceptions")
        allowed.insert("by");
    if (path == "/api/retention")
        allowed.insert("weeks");
    // Has to follow the lines above, as it takes back the common four as well: this path accepts
    // no parameter at all.
    if (path == "/api/filters")
        allowed.clear();
    for (const auto& [name, value] : query) {
        if (!allowed.count(name))
            return Fail(QStringLiteral("unknown parameter \"%1\"").arg(QString::fromStdString(name)));
        // The query is a multimap, and without this check the last of several values would
        // silently win.
        if (query.count(name) > 1)
            return Fail(QStringLiteral("the parameter \"%1\" is given more than once").arg(QString::fromStdString(name)));
        if (name == "key") {
            m_filter.productKey = QString::fromStdString(value);
        } else if (name == "version") {
            m_filter.productVersion = QString::fromStdString(value);
        } else if (name == "from" || name == "to") {
            // An empty time means no bound, as if it were not given.
            if (value.empty())
                continue;
            const QDateTime time = ParseTime(value);
            if (!time.isValid())
                return Fail(QStringLiteral("\"%1\" is not a time of the form 2024-05-01T12:00 (UTC)")
                                .arg(QString::fromStdString(name)));
            if (!HasStoredForm(time))
                return Fail(QStringLiteral("\"%1\" is outside the years 0001 to 9999 (UTC)")
                                .arg(QString::fromStdString(name)));
            // In the form of the stored reception times, which then compare as text.
            (name == "from" ? m_filter.from : m_filter.to) = time.toString(Qt::ISODateWithMs);
        } else if (name == "bucket" && path == "/api/users") {
            // This branch must stay ahead of the general one for "bucket", which knows "hour" but
            // neither "week" nor "month".
            if (value != "day" && value != "week" && value != "month")
                return Fail(QStringLiteral("bucket is \"day\", \"week\" or \"month\""));
            m_bucket = value;
        } else if (name == "bucket") {
            if (value != "hour" && value != "day")
                return Fail(QStringLiteral("bucket is \"hour\" or \"day\""));
            m_bucket = value;
        } else if (name == "limit") {
            const int limit = Number(value, 1, MostLatestEvents);
            if (limit < 0)
                return Fail(QStringLiteral("limit takes a number from 1 to %1").arg(MostLatestEvents));
            // One parameter feeds both members, whichever of them the path's answer uses.
            m_latest = limit;
            m_limit = limit;
        } else if (name == "weeks") {
            m_weeks = Number(value, 1, MostRetentionWeeks);
            if (m_weeks < 0)
                return Fail(QStringLiteral("weeks takes a number from 1 to %1").arg(MostRetentionWeeks));
        } else if (name == "by") {
            if (value != "events" && value != "users")
                return Fail(QStringLiteral("by is \"events\" or \"users\""));
            m_by = value;
        } else if (name == "format") {
            if (value != "json" && value != "csv")
                return Fail(QStringLiteral("format is \"json\" or \"csv\""));
            m_csv = value == "csv";
        } else if (name == "name" || name == "param") {
            (name == "name" ? m_name : m_param) = QString::fromStdString(value);
        }
    }
    // Compares text, which gives the order in time because both have the same form: UTC,
    // four-digit years and milliseconds. Equal times are refused too, as nothing lies between
    // them.
    if (!m_filter.from.isEmpty() && !m_filter.to.isEmpty() && m_filter.from >= m_filter.to)
        return Fail(QStringLiteral("\"from\" must be earlier than \"to\""));
    // Asks only whether the parameters are present; an empty value passes.
    for (const char* needed : {"name", "param"}) {
        if (path == "/api/values" && !query.count(needed))
            return Fail(QStringLiteral("/api/values needs the parameter \"%1\"").arg(QLatin1String(needed)));
    }
    return true;
}

} // namespace Norvex::Collector
