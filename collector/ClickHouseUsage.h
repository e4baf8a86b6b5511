#pragma once

#include "collector/ClickHouseTally.h"
#include "collector/StatisticsStore.h"
#include "collector/UsageRecords.h"

#include <QString>

#include <string>
#include <unordered_set>
#include <vector>

namespace Norvex::Collector {

// The ClickHouse store's table of the usage views, "usage_counts": the rows of
// ClickHouseTally, made by the collector as packages arrive and summed by the table's merges
// (an AggregatingMergeTree), read by the statements below. Each write inserts its rows after
// its package rows, so only events whose package is stored count, and with them the claims
// that keep events sent again out of the sums.
class ClickHouseUsage
{
public:
    // Every statement that creates the table; with a cluster it is "_local" on each shard
    // with a Distributed table of the plain name over them.
    static std::vector<std::string> SchemaStatements(const QString& cluster, const QString& database);
    // What drops the tables and views of the layout before (uniq states kept by views).
    static std::vector<std::string> ObsoleteStatements(const QString& cluster);
    static std::string InsertStatement();
    // The stored claims that may be among those of the external table "claims"
    // (ClaimsStructure, rows of AppendClaim): each as its day, user and id, the last two in
    // hexadecimal, one a line, a claim maybe more than once. ReadClaimKeys() keeps them as
    // ClaimKey()s, to be matched exactly.
    static std::string KnownClaimsStatement();
    static void AppendClaim(std::string& out, const ClickHouseTally::Claim& claim);
    static std::string ClaimKey(const ClickHouseTally::Claim& claim);
    static void ReadClaimKeys(const QByteArray& answer, std::unordered_set<std::string>& keys);
    static constexpr char ClaimsStructure[] = "day Date, huid String, id String";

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
