#pragma once

#include "collector/StatisticsStore.h"

#include <QString>

#include <map>
#include <string>

namespace Norvex::Collector {

// Reads the query of a dashboard API request: which parameters the path takes ("key",
// "version", "from", "to" everywhere but /api/filters, "bucket" for /api/timeline and
// /api/users, "limit" for /api/events, /api/exceptions and /api/values, "by" for
// /api/exceptions, "name" and "param" (both needed) for /api/values, "weeks" for
// /api/retention, "format" for every table), each at most once, with values the store can
// use. Knows nothing of HTTP; the query arrives already decoded.
class ApiQuery
{
public:
    static constexpr int DefaultLatestEvents = 20;
    static constexpr int MostLatestEvents = 500;
    static constexpr int DefaultExceptions = 20;
    static constexpr int DefaultValues = 50;
    static constexpr int DefaultRetentionWeeks = 12;
    static constexpr int MostRetentionWeeks = 52;

    // True when every parameter is one the path takes, given once, with a value it can read;
    // otherwise Error() says which and why, for the client to read.
    bool Parse(const std::string& path, const std::multimap<std::string, std::string>& query);

    // "from" and "to" in the form of the stored reception times (UTC, ISO 8601 with
    // milliseconds), so that they compare with them as text; empty for no bound.
    const EventFilter& Filter() const { return m_filter; }
    // "hour" or "day" for the timeline; "day", "week" or "month" for the users.
    const std::string& Bucket() const { return m_bucket; }
    // How many of the latest events to list, 1 to MostLatestEvents.
    int Latest() const { return m_latest; }
    // How many rows of exceptions or values, 1 to MostLatestEvents.
    int Limit() const { return m_limit; }
    // Exceptions ranked by "events" or "users".
    const std::string& By() const { return m_by; }
    // The event name and parameter of /api/values.
    const QString& Name() const { return m_name; }
    const QString& Param() const { return m_param; }
    int Weeks() const { return m_weeks; }
    // The answer as CSV instead of JSON.
    bool Csv() const { return m_csv; }
    const QString& Error() const { return m_error; }

private:
    bool Fail(const QString& error);

    EventFilter m_filter;
    std::string m_bucket = "hour";
    int m_latest = DefaultLatestEvents;
    int m_limit = DefaultExceptions;
    std::string m_by = "events";
    QString m_name;
    QString m_param;
    int m_weeks = DefaultRetentionWeeks;
    bool m_csv = false;
    QString m_error;
};

} // namespace Norvex::Collector
