#include "collector/ClickHouseUsage.h"

#include "collector/RowBinary.h"
#include "collector/UsageFacts.h"

#include <QCryptographicHash>
#include <QDate>

namespace Norvex::Collector {

namespace {

struct UsageTable
{
    const char* name;
    const char* columns;
    const char* engine;
    const char* order;
    // What keeps it from the rows of usage_events, or null for usage_events itself; "{src}"
    // stands for the table the view watches.
    const char* view;
};

const UsageTable Tables[] = {
    {"usage_events",
     "day Date, product_key String, product_version String, huid String, name String, event_key UInt64,"
     " is_exception UInt8, exception String, param_names Array(String), param_values Array(String)",
     "Null", "", nullptr},
    // Who was there on a day, and whether they had an exception: a copy of an event sent again
    // adds to nothing read but "exceptions > 0". The events are counted by name. "arrivals"
    // is never zero, so merges keep the rows of users without exceptions (a SummingMergeTree
    // drops a row whose sums are all zero).
    {"usage_days",
     "day Date, product_key String, product_version String, huid String, exceptions UInt64, arrivals UInt64",
     "SummingMergeTree()", "product_key, product_version, day, huid",
     "SELECT day, product_key, product_version, huid, toUInt64(sum(is_exception)) AS exceptions,"
     " count() AS arrivals FROM {src} GROUP BY day, product_key, product_version, huid"},
    {"usage_exceptions",
     "day Date, product_key String, product_version String, exception String, huid String,"
     " events AggregateFunction(uniq, UInt64)",
     "AggregatingMergeTree()", "product_key, product_version, exception, day, huid",
     "SELECT day, product_key, product_version, exception, huid, uniqState(event_key) AS events FROM {src}"
     " WHERE is_exception = 1 GROUP BY day, product_key, product_version, exception, huid"},
    {"usage_names",
     "day Date, name String, product_key String, product_version String, events AggregateFunction(uniq, UInt64)",
     "AggregatingMergeTree()", "name, product_key, product_version, day",
     "SELECT day, name, product_key, product_version, uniqState(event_key) AS events FROM {src}"
     " GROUP BY day, name, product_key, product_version"},
    {"usage_values",
     "day Date, name String, param String, value String, product_key String, product_version String,"
     " events AggregateFunction(uniq, UInt64)",
     "AggregatingMergeTree()", "name, param, value, product_key, product_version, day",
     "SELECT day, name, param, value, product_key, product_version, uniqState(event_key) AS events FROM {src}"
     " ARRAY JOIN param_names AS param, param_values AS value GROUP BY day, name, param, value, product_key,"
     " product_version"},
};

constexpr char ProductCondition[] =
    " ((SELECT has_key FROM filter) = 0 OR product_key = (SELECT key FROM filter))"
    " AND ((SELECT has_version FROM filter) = 0 OR product_version = (SELECT version FROM filter))";

std::string DayCondition(const char* column)
{
    const std::string day = std::string("toString(") + column + ")";
    return " AND ((SELECT t_from FROM filter) = '' OR " + day + " >= (SELECT t_from FROM filter))"
           " AND ((SELECT t_to FROM filter) = '' OR " + day + " < (SELECT t_to FROM filter))";
}

// The filter's product, version and days.
std::string Filter()
{
    return std::string(" WHERE") + ProductCondition + DayCondition("day");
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

// The same for every copy of an event: its sender's id, else (from senders without ids, whose
// events are never sent twice as the same row) its place.
quint64 EventKey(const PackageEvent& event, quint64 packageId, quint32 position)
{
    const QByteArray key = event.id.isEmpty()
                               ? "p" + QByteArray::number(packageId) + ':' + QByteArray::number(position)
                               : "i" + event.id.toLatin1();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Md5);
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(digest[i]);
    return value;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

std::vector<std::string> ClickHouseUsage::SchemaStatements(const QString& cluster, const QString& database)
{
    const bool sharded = !cluster.isEmpty();
    const std::string local = sharded ? "_local" : "";
    std::vector<std::string> statements;
    for (const UsageTable& table : Tables) {
        const std::string name = table.name + local;
        const std::string layout = *table.order ? std::string(" PARTITION BY toYYYYMM(day) ORDER BY (") + table.order + ")"
                                                : std::string();
        statements.push_back("CREATE TABLE IF NOT EXISTS " + name + " (" + table.columns + ") ENGINE = " + table.engine
                             + layout);
        if (sharded)
            statements.push_back("CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " AS " + name
                                 + " ENGINE = Distributed(" + cluster.toStdString() + ", " + database.toStdString() + ", "
                                 + name + ", rand())");
    }
    // Each shard's views watch its own rows.
    for (const UsageTable& table : Tables) {
        if (table.view)
            statements.push_back("CREATE MATERIALIZED VIEW IF NOT EXISTS " + std::string(table.name) + "_view" + local
                                 + " TO " + table.name + local + " AS "
                                 + Replace(table.view, "{src}", "usage_events" + local));
    }
    return statements;
}

std::string ClickHouseUsage::InsertStatement()
{
    return "INSERT INTO usage_events (day, product_key, product_version, huid, name, event_key, is_exception,"
           " exception, param_names, param_values) FORMAT RowBinary";
}

void ClickHouseUsage::AppendRow(std::string& out, const QString& receivedAt, const QString& productKey,
                                const QString& productVersion, const PackageEvent& event, quint64 packageId,
                                quint32 position)
{
    static const qint64 epoch = QDate(1970, 1, 1).toJulianDay();
    const UsageFacts facts = UsageFacts::Of(receivedAt, event);
    const qint64 day = UsageFacts::DayOf(facts.day).toJulianDay() - epoch;
    RowBinary::AppendInteger(out, static_cast<quint16>(day));
    RowBinary::AppendText(out, productKey);
    RowBinary::AppendText(out, productVersion);
    RowBinary::AppendText(out, facts.huid);
    RowBinary::AppendText(out, facts.name);
    RowBinary::AppendInteger(out, EventKey(event, packageId, position));
    RowBinary::AppendInteger(out, static_cast<quint8>(facts.isException ? 1 : 0));
    RowBinary::AppendText(out, facts.exception);
    RowBinary::AppendLength(out, facts.values.size());
    for (const auto& value : facts.values)
        RowBinary::AppendText(out, value.first);
    RowBinary::AppendLength(out, facts.values.size());
    for (const auto& value : facts.values)
        RowBinary::AppendText(out, value.second);
}

std::string ClickHouseUsage::UsersStatement(UsageBucket bucket)
{
    return "SELECT toString(p) AS period, count() AS users, countIf(first_p = p) AS new_users FROM (SELECT DISTINCT huid, "
           + Period(bucket, "day") + " AS p FROM usage_days" + Filter()
           + " AND huid != '') ANY INNER JOIN (SELECT huid, " + Period(bucket, "min(day)")
           + " AS first_p FROM usage_days WHERE" + ProductCondition
           + " AND huid != '' GROUP BY huid) USING huid GROUP BY p ORDER BY p";
}

std::string ClickHouseUsage::EventsStatement(UsageBucket bucket)
{
    // An event has one name, so the events of a period are the sum of its names'.
    return "SELECT period, sum(named) AS events FROM (SELECT toString(" + Period(bucket, "day")
           + ") AS period, name, uniqMerge(events) AS named FROM usage_names" + Filter()
           + " GROUP BY period, name) GROUP BY period ORDER BY period";
}

std::string ClickHouseUsage::AdoptionStatement()
{
    return "SELECT toString(day) AS d, product_key, product_version, uniqExact(huid) AS users FROM usage_days" + Filter()
           + " AND huid != '' GROUP BY d, product_key, product_version ORDER BY d, product_key, product_version";
}

std::string ClickHouseUsage::DayUsersStatement()
{
    return "SELECT toString(day) AS d, product_key, uniqExact(huid) AS users FROM usage_days" + Filter()
           + " AND huid != '' GROUP BY d, product_key";
}

std::string ClickHouseUsage::ExceptionsStatement()
{
    return "SELECT exception, product_key, product_version, uniqMerge(events) AS events,"
           " uniqExactIf(huid, huid != '') AS users FROM usage_exceptions"
           + Filter() + " GROUP BY exception, product_key, product_version ORDER BY exception, product_key, product_version";
}

std::string ClickHouseUsage::ExceptionFreeStatement()
{
    return "SELECT toString(day) AS d, product_key, product_version, count() AS users, countIf(had > 0) AS with_exception"
           " FROM (SELECT day, product_key, product_version, huid, sum(exceptions) AS had FROM usage_days"
           + Filter()
           + " AND huid != '' GROUP BY day, product_key, product_version, huid) GROUP BY d, product_key, product_version"
             " ORDER BY d, product_key, product_version";
}

std::string ClickHouseUsage::NamesStatement()
{
    return "SELECT name, uniqMerge(events) AS events FROM usage_names" + Filter() + " GROUP BY name ORDER BY name";
}

std::string ClickHouseUsage::ParametersStatement()
{
    return "SELECT DISTINCT name, param FROM usage_values" + Filter() + " ORDER BY name, param";
}

std::string ClickHouseUsage::NameEventsStatement()
{
    return "SELECT uniqMerge(events) AS events FROM usage_names" + Filter() + " AND name = (SELECT name FROM subject)";
}

std::string ClickHouseUsage::ValuesStatement()
{
    return "SELECT value, uniqMerge(events) AS events FROM usage_values" + Filter()
           + " AND name = (SELECT name FROM subject) AND param = (SELECT param FROM subject) GROUP BY value ORDER BY value";
}

std::string ClickHouseUsage::RetentionStatement(int weeks)
{
    // The number of weeks is the caller's, read as a number, never text from outside.
    return "SELECT toString(cohort) AS c, toRelativeWeekNum(week) - toRelativeWeekNum(cohort) AS span, count() AS active"
           " FROM (SELECT DISTINCT huid, toMonday(day) AS week FROM usage_days"
           + Filter()
           + " AND huid != '') ANY INNER JOIN (SELECT huid, min(day) AS first, toMonday(min(day)) AS cohort FROM usage_days"
             " WHERE"
           + ProductCondition + " AND huid != '' GROUP BY huid) USING huid WHERE 1" + DayCondition("first")
           + " AND span <= " + std::to_string(weeks) + " GROUP BY c, span ORDER BY c, span";
}

} // namespace Norvex::Collector
