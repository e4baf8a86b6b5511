#pragma once

#include "collector/Package.h"
#include "collector/StatisticsStore.h"
#include "collector/UsageRecords.h"

#include <QString>

#include <string>
#include <vector>

namespace Norvex::Collector {

// The ClickHouse store's tables of the usage views: one narrow row per stored event goes into
// "usage_events" (its day, user, name, exception and parameter values, and a key that is the
// same for every copy of an event sent again), a Null table that keeps nothing, and
// materialized views on it keep what the views read pre-aggregated by day as rows arrive
// (AggregatingMergeTree with uniq states, so an event sent twice is counted once and distinct
// users merge across parts and shards). Each insert makes one part per view and none for the
// rows themselves. The rows are inserted after the package rows, so only events whose
// package is stored count.
class ClickHouseUsage
{
public:
    // Every statement that creates the tables and views, in order; with a cluster the tables
    // are "_local" on each shard with Distributed tables of the plain names over them.
    static std::vector<std::string> SchemaStatements(const QString& cluster, const QString& database);
    static std::string InsertStatement();
    // The usage row of one event, at `position` in the package stored under `packageId`.
    static void AppendRow(std::string& out, const QString& receivedAt, const QString& productKey,
                          const QString& productVersion, const PackageEvent& event, quint64 packageId,
                          quint32 position);

    // The reads, narrowed by the external table "filter" whose times are days (see
    // UsageFacts::Days); the values' reads also by the external table "subject" (name, param).
    static std::string UsersStatement(UsageBucket bucket);
    static std::string EventsStatement(UsageBucket bucket);
    static std::string AdoptionStatement();
    static std::string DayUsersStatement();
    static std::string ExceptionsStatement();
    static std::string ExceptionFreeStatement();
    static std::string NamesStatement();
    static std::string ParametersStatement();
    static std::string NameEventsStatement();
    static std::string ValuesStatement();
    static std::string RetentionStatement(int weeks);
    static constexpr char SubjectStructure[] = "name String, param String";
};

} // namespace Norvex::Collector
