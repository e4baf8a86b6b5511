#pragma once

#include "collector/StatisticsStore.h"

#include <QString>

#include <map>
#include <string>

namespace Norvex::Collector {

// Reads the query of a dashboard API request: which parameters the path takes ("key",
// "version", "from", "to" everywhere but /api/filters, "bucket" for /api/timeline, "limit"
// for /api/events), each at most once, with values the store can use. Knows nothing of HTTP;
// the query arrives already decoded.
class ApiQuery
{
public:
    static constexpr int DefaultLatestEvents = 20;
    static constexpr int MostLatestEvents = 500;

    // True when every parameter is one the path takes, given once, with a value it can read;
    // otherwise Error() says which and why, for the client to read.
    bool Parse(const std::string& path, const std::multimap<std::string, std::string>& query);

    // "from" and "to" in the form of the stored reception times (UTC, ISO 8601 with
    // milliseconds), so that they compare with them as text; empty for no bound.
    const EventFilter& Filter() const { return m_filter; }
    // "hour" or "day".
    const std::string& Bucket() const { return m_bucket; }
    // How many of the latest events to list, 1 to MostLatestEvents.
    int Latest() const { return m_latest; }
    const QString& Error() const { return m_error; }

private:
    bool Fail(const QString& error);

    EventFilter m_filter;
    std::string m_bucket = "hour";
    int m_latest = DefaultLatestEvents;
    QString m_error;
};

} // namespace Norvex::Collector
