#include "collector/ClickHouseUsage.h"

#include "collector/RowBinary.h"
#include "collector/UsageFacts.h"

#include <QDate>

namespace Norvex::Collector {

namespace {

constexpr char CountsTable[] = "usage_counts";
// Ordered by kind, day and user: a write's look-up of its claims reads the few granules of its
// users' days and only the key's first four columns; every read narrows by kind and days. Not partitioned:
// each insert is then one part, taken whole or not at all, claims and sums together. Small
// granules, since a look-up reads one per user and day.
constexpr char CountsColumns[] =
    "kind UInt8, name String, param String, value String, product_key String, product_version String, day Date,"
    " huid String, event_id String, package_id UInt64, events AggregateFunction(sum, UInt64),"
    " exceptions AggregateFunction(sum, UInt64), first AggregateFunction(min, Date)";
constexpr char CountsOrder[] = "kind, day, huid, event_id, name, param, value, product_key, product_version";

// The tables and views of the layout before, kept by materialized views of uniq states.
const char* const ObsoleteViews[] = {"usage_days_view", "usage_exceptions_view", "usage_names_view",
                                     "usage_values_view"};
const char* const ObsoleteTables[] = {"usage_events", "usage_days", "usage_exceptions", "usage_names", "usage_values"};

std::string Kind(ClickHouseTally::Kind kind)
{
    return " kind = " + std::to_string(static_cast<int>(kind));
}

constexpr char ProductCondition[] =
    " ((SELECT has_key FROM filter) = 0 OR product_key = (SELECT key FROM filter))"
    " AND ((SELECT has_version FROM filter) = 0 OR product_version = (SELECT version FROM filter))";

std::string DayCondition(const char* column)
{
    const std::string day = std::string("toString(") + column + ")";
    return " AND ((SELECT t_from FROM filter) = '' OR " + day + " >= (SELECT t_from FROM filter))"
           " AND ((SELECT t_to FROM filter) = '' OR " + day + " < (SELECT t_to FROM filter))";
}

// The rows of one kind that the filter's product, version and days select.
std::string Filter(ClickHouseTally::Kind kind)
{
    return " WHERE" + Kind(kind) + " AND" + ProductCondition + DayCondition("day");
}

// Each user's rows of days and first days that the filter's product and version select,
// grouped by user.
std::string UsersOfProduct()
{
    return " FROM usage_counts WHERE kind IN (" + std::to_string(static_cast<int>(ClickHouseTally::Days)) + ", "
           + std::to_string(static_cast<int>(ClickHouseTally::FirstDays)) + ") AND" + ProductCondition
           + " AND huid != '' GROUP BY huid";
}

std::string Period(UsageBucket bucket, const std::string& day)
{
    switch (bucket) {
    case UsageBucket::Week:
        return "toMonday(" + day + ")";
    case UsageBucket::Month:
        return "toStartOfMonth(" + day + ")";
    case UsageBucket::Day:
        break;
    }
    return day;
}

} // namespace

std::vector<std::string> ClickHouseUsage::SchemaStatements(const QString& cluster, const QString& database)
{
    const std::string local = std::string(CountsTable) + (cluster.isEmpty() ? "" : "_local");
    std::vector<std::string> statements{"CREATE TABLE IF NOT EXISTS " + local + " (" + CountsColumns
                                        + ") ENGINE = AggregatingMergeTree() ORDER BY (" + CountsOrder
                                        + ") SETTINGS index_granularity = 1024"};
    // A write's rows go to one shard, chosen by the package that brought them.
    if (!cluster.isEmpty())
        statements.push_back("CREATE TABLE IF NOT EXISTS " + std::string(CountsTable) + " AS " + local
                             + " ENGINE = Distributed(" + cluster.toStdString() + ", " + database.toStdString() + ", "
                             + local + ", package_id)");
    return statements;
}

std::vector<std::string> ClickHouseUsage::ObsoleteStatements(const QString& cluster)
{
    std::vector<std::string> statements;
    for (const char* view : ObsoleteViews) {
        statements.push_back("DROP TABLE IF EXISTS " + std::string(view));
        statements.push_back("DROP TABLE IF EXISTS " + std::string(view) + "_local");
    }
    for (const char* table : ObsoleteTables) {
        statements.push_back("DROP TABLE IF EXISTS " + std::string(table));
        if (!cluster.isEmpty())
            statements.push_back("DROP TABLE IF EXISTS " + std::string(table) + "_local");
    }
    return statements;
}

std::string ClickHouseUsage::InsertStatement()
{
    return std::string("INSERT INTO ") + CountsTable
           + " (kind, name, param, value, product_key, product_version, day, huid, event_id, package_id, events,"
             " exceptions, first) FORMAT RowBinary";
}

std::string ClickHouseUsage::KnownClaimsStatement()
{
    // The claims' days and users narrow the read to their granules, and the ids, read first
    // and alone, pick the few rows whose other columns are read at all. A day, a user and an
    // id each among the claims' is not yet one claim: the caller matches the three exactly.
    // ClickHouse 18.16 compares a tuple of columns against a set, and groups, at several times
    // the cost of these three single sets, which a write's look-up pays on every write.
    return "SELECT toUInt16(day), hex(huid), hex(event_id) FROM " + std::string(CountsTable)
           + " PREWHERE event_id IN (SELECT id FROM claims) WHERE" + Kind(ClickHouseTally::Claims)
           + " AND day IN (SELECT day FROM claims) AND huid IN (SELECT huid FROM claims) FORMAT TSV";
}

void ClickHouseUsage::AppendClaim(std::string& out, const ClickHouseTally::Claim& claim)
{
    RowBinary::AppendInteger(out, claim.day);
    RowBinary::AppendText(out, claim.huid);
    RowBinary::AppendText(out, QByteArray::fromRawData(claim.id.data(), static_cast<int>(claim.id.size())));
}

std::string ClickHouseUsage::ClaimKey(const ClickHouseTally::Claim& claim)
{
    std::string key;
    AppendClaim(key, claim);
    return key;
}

void ClickHouseUsage::ReadClaimKeys(const QByteArray& answer, std::unordered_set<std::string>& keys)
{
    for (const QByteArray& line : answer.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3)
            continue;
        ClickHouseTally::Claim claim;
        claim.day = static_cast<quint16>(fields[0].toUInt());
        claim.huid = QByteArray::fromHex(fields[1]);
        claim.id = QByteArray::fromHex(fields[2]).toStdString();
        keys.insert(ClaimKey(claim));
    }
}

std::string ClickHouseUsage::UsersStatement(UsageBucket bucket)
{
    // One pass over each user's rows: their first day from its own aggregate, whatever the
    // days asked for, and the periods they were there in those days.
    return "SELECT toString(p) AS period, count() AS users, countIf(p = first_p) AS new_users FROM (SELECT huid, "
           + Period(bucket, "minMergeIf(first," + Kind(ClickHouseTally::FirstDays) + ")")
           + " AS first_p, groupUniqArrayIf(" + Period(bucket, "day") + "," + Kind(ClickHouseTally::Days)
           + DayCondition("day") + ") AS periods" + UsersOfProduct() + ") ARRAY JOIN periods AS p GROUP BY p ORDER BY p";
}

std::string ClickHouseUsage::EventsStatement(UsageBucket bucket)
{
    return "SELECT toString(" + Period(bucket, "day") + ") AS period, sumMerge(events) AS events FROM usage_counts"
           + Filter(ClickHouseTally::Days) + " GROUP BY period ORDER BY period";
}

std::string ClickHouseUsage::AdoptionStatement()
{
    return "SELECT toString(day) AS d, product_key, product_version, uniqExact(huid) AS users FROM usage_counts"
           + Filter(ClickHouseTally::Days)
           + " AND huid != '' GROUP BY d, product_key, product_version ORDER BY d, product_key, product_version";
}

std::string ClickHouseUsage::DayUsersStatement()
{
    return "SELECT toString(day) AS d, product_key, uniqExact(huid) AS users FROM usage_counts"
           + Filter(ClickHouseTally::Days) + " AND huid != '' GROUP BY d, product_key";
}

std::string ClickHouseUsage::ExceptionsStatement()
{
    return "SELECT value AS exception, product_key, product_version, sumMerge(events) AS events,"
           " uniqExactIf(huid, huid != '') AS users FROM usage_counts"
           + Filter(ClickHouseTally::Exceptions)
           + " GROUP BY exception, product_key, product_version ORDER BY exception, product_key, product_version";
}

std::string ClickHouseUsage::ExceptionFreeStatement()
{
    return "SELECT toString(day) AS d, product_key, product_version, count() AS users, countIf(had > 0) AS with_exception"
           " FROM (SELECT day, product_key, product_version, huid, sumMerge(exceptions) AS had FROM usage_counts"
           + Filter(ClickHouseTally::Days)
           + " AND huid != '' GROUP BY day, product_key, product_version, huid) GROUP BY d, product_key, product_version"
             " ORDER BY d, product_key, product_version";
}

std::string ClickHouseUsage::NamesStatement()
{
    return "SELECT name, sumMerge(events) AS events FROM usage_counts" + Filter(ClickHouseTally::Names)
           + " GROUP BY name ORDER BY name";
}

std::string ClickHouseUsage::ParametersStatement()
{
    return "SELECT DISTINCT name, param FROM usage_counts" + Filter(ClickHouseTally::Values) + " ORDER BY name, param";
}

std::string ClickHouseUsage::NameEventsStatement()
{
    return "SELECT sumMerge(events) AS events FROM usage_counts" + Filter(ClickHouseTally::Names)
           + " AND name = (SELECT name FROM subject)";
}

std::string ClickHouseUsage::ValuesStatement()
{
    return "SELECT value, sumMerge(events) AS events FROM usage_counts" + Filter(ClickHouseTally::Values)
           + " AND name = (SELECT name FROM subject) AND param = (SELECT param FROM subject) GROUP BY value ORDER BY value";
}

std::string ClickHouseUsage::RetentionStatement(int weeks)
{
    // The number of weeks is the caller's, read as a number, never text from outside.
    return "SELECT toString(cohort) AS c, toRelativeWeekNum(week) - toRelativeWeekNum(cohort) AS span, count() AS active"
           " FROM (SELECT huid, minMergeIf(first," + Kind(ClickHouseTally::FirstDays)
           + ") AS first_day, toMonday(first_day) AS cohort, groupUniqArrayIf(toMonday(day)," + Kind(ClickHouseTally::Days)
           + DayCondition("day") + ") AS active_weeks" + UsersOfProduct() + ") ARRAY JOIN active_weeks AS week WHERE 1"
           + DayCondition("first_day") + " AND span <= " + std::to_string(weeks) + " GROUP BY c, span ORDER BY c, span";
}

} // namespace Norvex::Collector
