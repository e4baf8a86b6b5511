/*
 * Keeps daily usage totals in SQLite tables of their own and answers the usage views from them.
 * Facts gather in m_products, one set of counts per product key and version; Write adds them to
 * the tables and empties the set. Counts are added to the stored ones, never put in their place,
 * so the same events must not be written twice. The reads run SQL built here through ReadRows,
 * with the filter in ?1 to ?4; they need the tables of CreateTables and see only what has been
 * written.
 */
#include "collector/SqliteUsage.h"

#include "collector/SqliteStatement.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <initializer_list>
#include <iterator>
#include <string>
#include <unordered_set>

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
// The days are a half-open range: from the 1st to the 8th takes in the 1st to the 7th. An empty
// text, not NULL, leaves a side open. Comparing as text works because the days are written year
// first.
const std::string DayCondition = " AND (?3 = '' OR u.day >= ?3) AND (?4 = '' OR u.day < ?4)";

// The Monday of a day's week.
std::string Week(const std::string& day)
{
    // '%w' is 0 for Sunday, so adding 6 modulo 7 gives the days since Monday: Wednesday is 3 and
    // goes back 2, Sunday goes back 6. `day` is pasted into the SQL as an expression, so it must
    // be a column name from this code and never a value.
    return "date(" + day + ", '-' || ((CAST(strftime('%w', " + day + ") AS INTEGER) + 6) % 7) || ' days')";
}

// Names a period by its first day, so periods of each size sort and compare as plain dates: the
// 17th of March falls into the month named by the 1st of March.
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
    // Binding a parameter the text does not use fails, so every SQL text passed here has to
    // contain the whole filter, ?1 to ?4.
    SqliteStatement query(db, sql.c_str());
    if (!query.Prepared() || !query.Bind(days))
        return false;
    // The extra values follow the filter: more[0] goes to ?5, more[1] to ?6.
    for (std::size_t i = 0; i < more.size(); ++i) {
        if (!query.Bind(static_cast<int>(5 + i), more[i]))
            return false;
    }
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW)
        row(query);
    // Rows handed over before an error stay with the caller, so its result is complete only after
    // true.
    return rc == SQLITE_DONE;
}

} // namespace

// The statements are plain CREATE, so this fails when a table is already there. It stops at the
// first failure, and the tables made before it stay unless the caller rolls back.
bool SqliteUsage::CreateTables(sqlite3* db)
{
    for (const char* sql : Tables) {
        if (!SqliteStatement::Execute(db, sql))
            return false;
    }
    return true;
}

// Sends the stored events down the same path as new ones, through AddEvent and Write. The counts
// add up, so the tables must not hold these events yet.
bool SqliteUsage::Backfill(sqlite3* db)
{
    SqliteStatement events(db,
                           "SELECT p.received_at, p.product_key, p.product_version, e.name, e.params FROM events e"
                           " JOIN packages p ON p.id = e.package_id");
    if (!events.Prepared())
        return false;
    SqliteUsage usage(db);
    int rc;
    qint64 read = 0;
    while ((rc = events.Step()) == SQLITE_ROW) {
        PackageEvent event;
        event.name = events.Text(3);
        // The array borrows SQLite's bytes without copying them. They last only until the next
        // Step, so they are parsed at once.
        const QJsonArray params = QJsonDocument::fromJson(QByteArray::fromRawData(events.Data(4), events.Bytes(4))).array();
        for (const QJsonValue& item : params) {
            // An item that is no array, or a short one, gives empty texts and does not end the
            // run.
            const QJsonArray triple = item.toArray();
            event.params.push_back(PackageParam{triple.at(0).toString(), triple.at(1).toString(), triple.at(2).toString()});
        }
        usage.AddEvent(events.Text(1), events.Text(2), UsageFacts::Of(events.Text(0), event));
        // Written in slices, so a large database is not held in memory at once.
        if (++read % 100000 == 0 && !usage.Write())
            return false;
    }
    return rc == SQLITE_DONE && usage.Write();
}

SqliteUsage::SqliteUsage(sqlite3* db)
    : m_db(db)
{
}

// Defined here, where SqliteStatement is a complete type, which the unique_ptr members need to
// delete their statements.
SqliteUsage::~SqliteUsage() = default;

void SqliteUsage::AddEvent(const QString& productKey, const QString& productVersion, const UsageFacts& facts)
{
    m_products[{productKey, productVersion}].Add(facts);
}

void SqliteUsage::Add(const QString& productKey, const QString& productVersion, const UsageCounts& counts)
{
    // An entry without counts would make Write prepare its statements for nothing.
    if (counts.Empty())
        return;
    // The first counts of a product are copied whole; later ones are merged into them.
    const auto [product, made] = m_products.try_emplace({productKey, productVersion});
    if (made)
        product->second = counts;
    else
        product->second.Add(counts);
}

// Drops what has gathered without writing it; rows already in the tables stay.
void SqliteUsage::Clear()
{
    m_products.clear();
}

// In the updates a bare column name is the stored value and excluded the new one: 5 stored and 3
// new give 8. The VALUES lists name no columns, so their order must follow the CREATE TABLE texts.
const char* SqliteUsage::WriteSql(Table table)
{
    switch (table) {
    case Table::Days:
        return "INSERT INTO usage_days VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
               " ON CONFLICT (product_key, product_version, day, huid) DO UPDATE"
               " SET events = events + excluded.events, exceptions = exceptions + excluded.exceptions";
    case Table::Exceptions:
        return "INSERT INTO usage_exceptions VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
               " ON CONFLICT (product_key, product_version, exception, day, huid) DO UPDATE"
               " SET events = events + excluded.events";
    case Table::Names:
        return "INSERT INTO usage_names VALUES (?1, ?2, ?3, ?4, ?5)"
               " ON CONFLICT (name, product_key, product_version, day) DO UPDATE"
               " SET events = events + excluded.events";
    case Table::Values:
        return "INSERT INTO usage_values VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
               " ON CONFLICT (name, param, value, product_key, product_version, day) DO UPDATE"
               " SET events = events + excluded.events";
    // This table has no count to add to, so a row that is already there is simply left alone.
    case Table::Params:
        break;
    }
    return "INSERT OR IGNORE INTO usage_params VALUES (?1, ?2, ?3, ?4, ?5)";
}

// Statements are made on first use and kept for later writes. One that failed to prepare is
// dropped, so the next call tries it again.
bool SqliteUsage::Prepare()
{
    const auto prepare = [this](std::unique_ptr<SqliteStatement>& statement, const char* sql) {
        if (!statement)
            statement = std::make_unique<SqliteStatement>(m_db, sql);
        if (!statement->Prepared()) {
            statement.reset();
            return false;
        }
        return true;
    };
    return prepare(m_days, WriteSql(Table::Days)) && prepare(m_exceptions, WriteSql(Table::Exceptions))
           && prepare(m_names, WriteSql(Table::Names)) && prepare(m_values, WriteSql(Table::Values))
           && prepare(m_params, WriteSql(Table::Params));
}

namespace {

// Binds a row: the fields of its key to the parameters `at` in the key's order (0 leaves one
// out), the product's key and version to ?productAt and the one after it.
bool BindRow(SqliteStatement& statement, const UsageCounts::Key& key, std::initializer_list<int> at,
             const QString& productKey, const QString& productVersion, int productAt)
{
    std::u16string_view fields[4];
    // The size is checked first, so that Fields is never asked for more than the four slots of the
    // array.
    if (at.size() > std::size(fields) || !UsageCounts::Fields(key, fields, at.size()))
        return false;
    // The last row's Run left the statement stepped, and SQLite takes no new values until it is
    // reset.
    statement.Reset();
    std::size_t i = 0;
    for (const int index : at) {
        // The field is taken even when its index is 0, so those after it keep their places: {1, 2,
        // 0, 5} sends the first, second and fourth field to ?1, ?2 and ?5. The raw string only
        // borrows the key's characters, which is enough because Bind copies them.
        const std::u16string_view field = fields[i++];
        if (index > 0
            && !statement.Bind(index, QString::fromRawData(reinterpret_cast<const QChar*>(field.data()),
                                                           static_cast<int>(field.size()))))
            return false;
    }
    return statement.Bind(productAt, productKey) && statement.Bind(productAt + 1, productVersion);
}

} // namespace

// Opens no transaction, so rows written before a failure stay unless the caller rolls back. After
// the first failure `ok` short-circuits all further statements.
bool SqliteUsage::Write()
{
    if (m_products.empty())
        return true;
    bool ok = Prepare();
    for (auto product = m_products.begin(); ok && product != m_products.end(); ++product) {
        const QString& key = product->first.first;
        const QString& version = product->first.second;
        const UsageCounts& counts = product->second;
        // The braces give the place of each key field in the INSERT: here day and user go to ?3
        // and ?4, behind the product's key and version.
        for (const auto& [row, count] : counts.days) {
            ok = ok && BindRow(*m_days, row, {3, 4}, key, version, 1) && m_days->Bind(5, count.events)
                 && m_days->Bind(6, count.exceptions) && m_days->Run();
        }
        for (const auto& [row, count] : counts.exceptions)
            ok = ok && BindRow(*m_exceptions, row, {3, 4, 5}, key, version, 1) && m_exceptions->Bind(6, count)
                 && m_exceptions->Run();
        // This table starts with the name, so the product moves to ?2 and ?3.
        for (const auto& [row, count] : counts.names)
            ok = ok && BindRow(*m_names, row, {1, 4}, key, version, 2) && m_names->Bind(5, count) && m_names->Run();
        // A parameter is listed once a day, however many values it had.
        std::unordered_set<UsageCounts::Key> listed;
        for (const auto& [row, count] : counts.values) {
            ok = ok && BindRow(*m_values, row, {1, 2, 3, 6}, key, version, 4) && m_values->Bind(7, count)
                 && m_values->Run();
            // Dropping field 2, the value, makes rows that differ only in it equal: three values
            // of one parameter on one day give one insert. The set is made anew for each product,
            // as its keys do not hold the product.
            if (ok && listed.insert(UsageCounts::WithoutField(row, 2)).second)
                ok = BindRow(*m_params, row, {1, 2, 0, 5}, key, version, 3) && m_params->Run();
        }
    }
    // Emptied after a failure too, because some rows may already be in the tables and a second
    // Write would count them twice.
    m_products.clear();
    return ok;
}

// `firsts` ignores the day filter, so a user first seen in January is not new in March. `active`
// has one row per period and user, so summing a comparison counts users: the first sum those
// active, the second those whose first day lies in the period. The LEFT JOIN keeps the user '',
// who is not counted but whose events are.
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

// In `v` a user has one row per day and version, so COUNT(*) counts users. `d` needs DISTINCT
// across versions: 10 users on one and 5 on another, 2 of them on both, make 13 and not 15. The
// version filter applies to `d` as well.
std::string SqliteUsage::AdoptionSql()
{
    return "WITH v AS (SELECT day, product_key, product_version, COUNT(*) AS users FROM usage_days u WHERE" + KeyCondition
        + DayCondition + " AND huid <> '' GROUP BY 1, 2, 3),"
          " d AS (SELECT day, product_key, COUNT(DISTINCT huid) AS users FROM usage_days u WHERE" + KeyCondition
        + DayCondition + " AND huid <> '' GROUP BY 1, 2)"
          " SELECT v.day, v.product_key, v.product_version, v.users, d.users FROM v"
          " JOIN d ON d.day = v.day AND d.product_key = v.product_key ORDER BY 1, 2, 3";
}

// The CASE turns the user '' into NULL, which COUNT passes over, while the events without a user
// still count in the sum.
std::string SqliteUsage::ExceptionsSql()
{
    return "SELECT exception, product_key, product_version, SUM(events),"
           " COUNT(DISTINCT CASE WHEN huid <> '' THEN huid END) FROM usage_exceptions u WHERE"
           + KeyCondition + DayCondition + " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3";
}

// Gives all users and those who had an exception, not those without: three users with 0, 1 and 4
// exceptions give 3 and 2.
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

// A SUM over no rows is NULL; COALESCE makes it 0, so exactly one row comes back even for an
// unknown name.
std::string SqliteUsage::NameEventsSql()
{
    return "SELECT COALESCE(SUM(events), 0) FROM usage_names u WHERE" + KeyCondition + DayCondition + " AND name = ?5";
}

std::string SqliteUsage::ValuesSql()
{
    return "SELECT value, SUM(events) FROM usage_values u WHERE" + KeyCondition + DayCondition
           + " AND name = ?5 AND param = ?6 GROUP BY 1 ORDER BY 1";
}

// Counts users by the week of their first day and the weeks passed since. Both ends are moved to
// their Mondays first: a user first seen on a Wednesday and active 13 days later, on a Tuesday,
// has span 2. First days are found over all time and then filtered, so older users do not slip in
// as new. DISTINCT leaves one row per user and week, so COUNT(*) counts users.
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
    // Columns are read by position, so this has to change together with the SELECT in UsersSql;
    // the other reads are tied to their texts in the same way.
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
    // Joins the two reads by name and puts the names in order, which is why NamesSql does not
    // sort.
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
    // A name found only by the parameter read got its entry from operator[] and has no name in it
    // yet.
    for (auto& [name, entry] : byName) {
        entry.name = name;
        names.push_back(std::move(entry));
    }
    return ok;
}

// `events` counts the events of the name whether or not they carried the parameter, so it need not
// equal the sum of the values. The values are read only when that first read succeeded.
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
    // ReadRows binds extra values as text, and SQLite ranks a number below any text. Without the
    // CAST in RetentionSql the limit on `span` would let every row through.
    return ReadRows(
        db, sql, days,
        [&cells](const SqliteStatement& row) {
            cells.push_back(RetentionCell{row.Text(0), static_cast<int>(row.Int(1)), row.Int(2)});
        },
        {QString::number(weeks)});
}

} // namespace Norvex::Collector
