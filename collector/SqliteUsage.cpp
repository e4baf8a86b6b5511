#include "collector/SqliteUsage.h"

#include "collector/SqliteStatement.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <string>

namespace Norvex::Collector {

namespace {

// One row per product version, day and user (the user '' holds the events without one):
// what every user view reads instead of the events, a few rows per user and day.
const char* const Tables[] = {
    "CREATE TABLE usage_days (product_key TEXT NOT NULL, product_version TEXT NOT NULL, day TEXT NOT NULL,"
    " huid TEXT NOT NULL, events INTEGER NOT NULL, exceptions INTEGER NOT NULL,"
    " PRIMARY KEY (product_key, product_version, day, huid)) WITHOUT ROWID",
    "CREATE INDEX usage_days_by_day ON usage_days(day)",
    "CREATE TABLE usage_exceptions (product_key TEXT NOT NULL, product_version TEXT NOT NULL, exception TEXT NOT NULL,"
    " day TEXT NOT NULL, huid TEXT NOT NULL, events INTEGER NOT NULL,"
    " PRIMARY KEY (product_key, product_version, exception, day, huid)) WITHOUT ROWID",
    "CREATE TABLE usage_names (name TEXT NOT NULL, product_key TEXT NOT NULL, product_version TEXT NOT NULL,"
    " day TEXT NOT NULL, events INTEGER NOT NULL, PRIMARY KEY (name, product_key, product_version, day)) WITHOUT ROWID",
    "CREATE TABLE usage_values (name TEXT NOT NULL, param TEXT NOT NULL, value TEXT NOT NULL, product_key TEXT NOT NULL,"
    " product_version TEXT NOT NULL, day TEXT NOT NULL, events INTEGER NOT NULL,"
    " PRIMARY KEY (name, param, value, product_key, product_version, day)) WITHOUT ROWID",
    "CREATE TABLE usage_params (name TEXT NOT NULL, param TEXT NOT NULL, product_key TEXT NOT NULL,"
    " product_version TEXT NOT NULL, day TEXT NOT NULL,"
    " PRIMARY KEY (name, param, product_key, product_version, day)) WITHOUT ROWID",
};

// The filter of an aggregate table aliased "u": ?1 key, ?2 version, ?3 and ?4 the days.
const std::string KeyCondition = " (?1 IS NULL OR u.product_key = ?1) AND (?2 IS NULL OR u.product_version = ?2)";
const std::string DayCondition = " AND (?3 = '' OR u.day >= ?3) AND (?4 = '' OR u.day < ?4)";

// The Monday of a day's week.
std::string Week(const std::string& day)
{
    return "date(" + day + ", '-' || ((CAST(strftime('%w', " + day + ") AS INTEGER) + 6) % 7) || ' days')";
}

std::string Period(UsageBucket bucket, const std::string& day)
{
    switch (bucket) {
    case UsageBucket::Week:
        return Week(day);
    case UsageBucket::Month:
        return "(substr(" + day + ", 1, 7) || '-01')";
    case UsageBucket::Day:
        break;
    }
    return day;
}

// Runs a read to its end, handing each row to `row`.
template <typename Row>
bool ReadRows(sqlite3* db, const std::string& sql, const EventFilter& days, Row row,
              const std::vector<QString>& more = {})
{
    SqliteStatement query(db, sql.c_str());
    if (!query.Prepared() || !query.Bind(days))
        return false;
    for (std::size_t i = 0; i < more.size(); ++i) {
        if (!query.Bind(static_cast<int>(5 + i), more[i]))
            return false;
    }
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW)
        row(query);
    return rc == SQLITE_DONE;
}

} // namespace

bool SqliteUsage::CreateTables(sqlite3* db)
{
    for (const char* sql : Tables) {
        if (!SqliteStatement::Execute(db, sql))
            return false;
    }
    return true;
}

bool SqliteUsage::Backfill(sqlite3* db)
{
    SqliteStatement events(db,
                           "SELECT p.received_at, p.product_key, p.product_version, e.name, e.params FROM events e"
                           " JOIN packages p ON p.id = e.package_id");
    if (!events.Prepared())
        return false;
    SqliteUsage usage;
    int rc;
    qint64 read = 0;
    while ((rc = events.Step()) == SQLITE_ROW) {
        PackageEvent event;
        event.name = events.Text(3);
        const QJsonArray params = QJsonDocument::fromJson(QByteArray::fromRawData(events.Data(4), events.Bytes(4))).array();
        for (const QJsonValue& item : params) {
            const QJsonArray triple = item.toArray();
            event.params.push_back(PackageParam{triple.at(0).toString(), triple.at(1).toString(), triple.at(2).toString()});
        }
        usage.Add(events.Text(1), events.Text(2), UsageFacts::Of(events.Text(0), event));
        // Written in slices, so a large database is not held in memory at once.
        if (++read % 100000 == 0 && !usage.Write(db))
            return false;
    }
    return rc == SQLITE_DONE && usage.Write(db);
}

void SqliteUsage::Add(const QString& productKey, const QString& productVersion, const UsageFacts& facts)
{
    DayCount& day = m_days[DayKey{productKey, productVersion, facts.day, facts.huid}];
    ++day.events;
    if (facts.isException) {
        ++day.exceptions;
        ++m_exceptions[{productKey, productVersion, facts.exception, facts.day, facts.huid}];
    }
    ++m_names[{facts.name, productKey, productVersion, facts.day}];
    for (const auto& [param, value] : facts.values)
        ++m_values[{facts.name, param, value, productKey, productVersion, facts.day}];
}

bool SqliteUsage::Write(sqlite3* db)
{
    SqliteStatement days(db,
                         "INSERT INTO usage_days VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                         " ON CONFLICT (product_key, product_version, day, huid) DO UPDATE"
                         " SET events = events + excluded.events, exceptions = exceptions + excluded.exceptions");
    SqliteStatement exceptions(db,
                               "INSERT INTO usage_exceptions VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                               " ON CONFLICT (product_key, product_version, exception, day, huid) DO UPDATE"
                               " SET events = events + excluded.events");
    SqliteStatement names(db,
                          "INSERT INTO usage_names VALUES (?1, ?2, ?3, ?4, ?5)"
                          " ON CONFLICT (name, product_key, product_version, day) DO UPDATE"
                          " SET events = events + excluded.events");
    SqliteStatement values(db,
                           "INSERT INTO usage_values VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                           " ON CONFLICT (name, param, value, product_key, product_version, day) DO UPDATE"
                           " SET events = events + excluded.events");
    SqliteStatement params(db, "INSERT OR IGNORE INTO usage_params VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!days.Prepared() || !exceptions.Prepared() || !names.Prepared() || !values.Prepared() || !params.Prepared())
        return false;
    bool ok = true;
    for (const auto& [key, count] : m_days) {
        days.Reset();
        ok = ok && days.Bind(1, std::get<0>(key)) && days.Bind(2, std::get<1>(key)) && days.Bind(3, std::get<2>(key))
             && days.Bind(4, std::get<3>(key)) && days.Bind(5, count.events) && days.Bind(6, count.exceptions)
             && days.Run();
    }
    for (const auto& [key, count] : m_exceptions) {
        exceptions.Reset();
        ok = ok && exceptions.Bind(1, std::get<0>(key)) && exceptions.Bind(2, std::get<1>(key))
             && exceptions.Bind(3, std::get<2>(key)) && exceptions.Bind(4, std::get<3>(key))
             && exceptions.Bind(5, std::get<4>(key)) && exceptions.Bind(6, count) && exceptions.Run();
    }
    for (const auto& [key, count] : m_names) {
        names.Reset();
        ok = ok && names.Bind(1, std::get<0>(key)) && names.Bind(2, std::get<1>(key)) && names.Bind(3, std::get<2>(key))
             && names.Bind(4, std::get<3>(key)) && names.Bind(5, count) && names.Run();
    }
    for (const auto& [key, count] : m_values) {
        values.Reset();
        params.Reset();
        ok = ok && values.Bind(1, std::get<0>(key)) && values.Bind(2, std::get<1>(key))
             && values.Bind(3, std::get<2>(key)) && values.Bind(4, std::get<3>(key)) && values.Bind(5, std::get<4>(key))
             && values.Bind(6, std::get<5>(key)) && values.Bind(7, count) && values.Run();
        ok = ok && params.Bind(1, std::get<0>(key)) && params.Bind(2, std::get<1>(key))
             && params.Bind(3, std::get<3>(key)) && params.Bind(4, std::get<4>(key)) && params.Bind(5, std::get<5>(key))
             && params.Run();
    }
    m_days.clear();
    m_exceptions.clear();
    m_names.clear();
    m_values.clear();
    return ok;
}

std::string SqliteUsage::UsersSql(UsageBucket bucket)
{
    return "WITH firsts AS (SELECT huid, MIN(day) AS first FROM usage_days u WHERE" + KeyCondition
        + " AND huid <> '' GROUP BY huid),"
          " active AS (SELECT " + Period(bucket, "day") + " AS period, huid, SUM(events) AS events FROM usage_days u"
          " WHERE" + KeyCondition + DayCondition + " GROUP BY 1, 2)"
          " SELECT a.period, SUM(a.huid <> ''), SUM(a.huid <> '' AND " + Period(bucket, "f.first")
        + " = a.period), SUM(a.events) FROM active a LEFT JOIN firsts f ON f.huid = a.huid"
          " GROUP BY a.period ORDER BY a.period";
}

std::string SqliteUsage::AdoptionSql()
{
    return "WITH v AS (SELECT day, product_key, product_version, COUNT(*) AS users FROM usage_days u WHERE" + KeyCondition
        + DayCondition + " AND huid <> '' GROUP BY 1, 2, 3),"
          " d AS (SELECT day, product_key, COUNT(DISTINCT huid) AS users FROM usage_days u WHERE" + KeyCondition
        + DayCondition + " AND huid <> '' GROUP BY 1, 2)"
          " SELECT v.day, v.product_key, v.product_version, v.users, d.users FROM v"
          " JOIN d ON d.day = v.day AND d.product_key = v.product_key ORDER BY 1, 2, 3";
}

std::string SqliteUsage::ExceptionsSql()
{
    return "SELECT exception, product_key, product_version, SUM(events),"
           " COUNT(DISTINCT CASE WHEN huid <> '' THEN huid END) FROM usage_exceptions u WHERE"
           + KeyCondition + DayCondition + " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";
}

std::string SqliteUsage::ExceptionFreeSql()
{
    return "SELECT day, product_key, product_version, COUNT(*), SUM(exceptions > 0) FROM usage_days u"
           " WHERE" + KeyCondition + DayCondition + " AND huid <> '' GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";
}

std::string SqliteUsage::NamesSql()
{
    return "SELECT name, SUM(events) FROM usage_names u WHERE" + KeyCondition + DayCondition + " GROUP BY 1";
}

std::string SqliteUsage::ParametersSql()
{
    return "SELECT DISTINCT name, param FROM usage_params u WHERE" + KeyCondition + DayCondition + " ORDER BY 1, 2";
}

std::string SqliteUsage::NameEventsSql()
{
    return "SELECT COALESCE(SUM(events), 0) FROM usage_names u WHERE" + KeyCondition + DayCondition + " AND name = ?5";
}

std::string SqliteUsage::ValuesSql()
{
    return "SELECT value, SUM(events) FROM usage_values u WHERE" + KeyCondition + DayCondition
           + " AND name = ?5 AND param = ?6 GROUP BY 1 ORDER BY 1";
}

std::string SqliteUsage::RetentionSql()
{
    return "WITH firsts AS (SELECT huid, MIN(day) AS first FROM usage_days u WHERE" + KeyCondition
        + " AND huid <> '' GROUP BY huid),"
          " weeks AS (SELECT DISTINCT huid, " + Week("day") + " AS week FROM usage_days u WHERE" + KeyCondition
        + DayCondition + " AND huid <> '')"
          " SELECT cohort, span, COUNT(*) FROM (SELECT " + Week("f.first")
        + " AS cohort, CAST(ROUND((julianday(w.week) - julianday(" + Week("f.first")
        + "))) AS INTEGER) / 7 AS span FROM weeks w JOIN firsts f ON f.huid = w.huid"
          " WHERE (?3 = '' OR f.first >= ?3) AND (?4 = '' OR f.first < ?4))"
          " WHERE span <= CAST(?5 AS INTEGER) GROUP BY 1, 2 ORDER BY 1, 2";
}

bool SqliteUsage::ReadUsers(sqlite3* db, UsageBucket bucket, const EventFilter& days, std::vector<UserPeriod>& periods)
{
    const std::string sql = UsersSql(bucket);
    return ReadRows(db, sql, days, [&periods](const SqliteStatement& row) {
        periods.push_back(UserPeriod{row.Text(0), row.Int(1), row.Int(2), row.Int(3)});
    });
}

bool SqliteUsage::ReadAdoption(sqlite3* db, const EventFilter& days, std::vector<VersionDay>& rows)
{
    const std::string sql = AdoptionSql();
    return ReadRows(db, sql, days, [&rows](const SqliteStatement& row) {
        rows.push_back(VersionDay{row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4)});
    });
}

bool SqliteUsage::ReadExceptions(sqlite3* db, const EventFilter& days, std::vector<ExceptionCount>& rows)
{
    const std::string sql = ExceptionsSql();
    return ReadRows(db, sql, days, [&rows](const SqliteStatement& row) {
        rows.push_back(ExceptionCount{row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4)});
    });
}

bool SqliteUsage::ReadExceptionFree(sqlite3* db, const EventFilter& days, std::vector<ExceptionFreeDay>& rows)
{
    const std::string sql = ExceptionFreeSql();
    return ReadRows(db, sql, days, [&rows](const SqliteStatement& row) {
        rows.push_back(ExceptionFreeDay{row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4)});
    });
}

bool SqliteUsage::ReadParameters(sqlite3* db, const EventFilter& days, std::vector<NameParameters>& names)
{
    std::map<QString, NameParameters> byName;
    const bool ok =
        ReadRows(db, NamesSql(),
                 days,
                 [&byName](const SqliteStatement& row) {
                     byName[row.Text(0)] = NameParameters{row.Text(0), row.Int(1), {}};
                 })
        && ReadRows(db, ParametersSql(), days, [&byName](const SqliteStatement& row) {
                        byName[row.Text(0)].parameters.push_back(row.Text(1));
                    });
    for (auto& [name, entry] : byName) {
        entry.name = name;
        names.push_back(std::move(entry));
    }
    return ok;
}

bool SqliteUsage::ReadValues(sqlite3* db, const QString& name, const QString& param, const EventFilter& days,
                             std::vector<ValueCount>& values, qint64& events)
{
    events = 0;
    return ReadRows(
               db, NameEventsSql(),
               days, [&events](const SqliteStatement& row) { events = row.Int(0); }, {name})
           && ReadRows(
               db, ValuesSql(),
               days,
               [&values](const SqliteStatement& row) { values.push_back(ValueCount{row.Text(0), row.Int(1)}); },
               {name, param});
}

bool SqliteUsage::ReadRetention(sqlite3* db, int weeks, const EventFilter& days, std::vector<RetentionCell>& cells)
{
    const std::string sql = RetentionSql();
    return ReadRows(
        db, sql, days,
        [&cells](const SqliteStatement& row) {
            cells.push_back(RetentionCell{row.Text(0), static_cast<int>(row.Int(1)), row.Int(2)});
        },
        {QString::number(weeks)});
}

} // namespace Norvex::Collector
