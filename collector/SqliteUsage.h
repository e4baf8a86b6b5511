#pragma once

#include "collector/StatisticsStore.h"
#include "collector/UsageCounts.h"
#include "collector/UsageFacts.h"
#include "collector/UsageRecords.h"

#include <QString>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace Norvex::Collector {

class SqliteStatement;

// The SQLite store's daily aggregates of the usage views: kept in the write transaction of
// the events they count (Add for each package's events stored, Write before the commit), so
// they are exactly as durable as the events, and read instead of the events. One is kept per
// connection, with its statements prepared once.
class SqliteUsage
{
public:
    explicit SqliteUsage(sqlite3* db);
    ~SqliteUsage();
    SqliteUsage(const SqliteUsage&) = delete;
    SqliteUsage& operator=(const SqliteUsage&) = delete;

    // Creates the aggregate tables in an open transaction.
    static bool CreateTables(sqlite3* db);
    // Fills them from every stored event, in an open transaction (a database of an older
    // layout, once).
    static bool Backfill(sqlite3* db);

    // Events the write stored (none whose id was stored before), counted ahead.
    void Add(const QString& productKey, const QString& productVersion, const UsageCounts& counts);
    // Adds every row gathered to its table, one statement a row, and forgets them; in an
    // open transaction.
    bool Write();
    // Forgets what was gathered (a write abandoned).
    void Clear();

    // The aggregate tables Write adds rows to, and its statement for each: the row's columns
    // in the table's order as ?1 onwards; the counts are added to a row already there.
    enum class Table
    {
        Days,
        Exceptions,
        Names,
        Values,
        Params,
    };
    static const char* WriteSql(Table table);

    // The filter's times are days (UsageFacts::Days).
    static bool ReadUsers(sqlite3* db, UsageBucket bucket, const EventFilter& days, std::vector<UserPeriod>& periods);
    static bool ReadAdoption(sqlite3* db, const EventFilter& days, std::vector<VersionDay>& rows);
    static bool ReadExceptions(sqlite3* db, const EventFilter& days, std::vector<ExceptionCount>& rows);
    static bool ReadExceptionFree(sqlite3* db, const EventFilter& days, std::vector<ExceptionFreeDay>& rows);
    static bool ReadParameters(sqlite3* db, const EventFilter& days, std::vector<NameParameters>& names);
    static bool ReadValues(sqlite3* db, const QString& name, const QString& param, const EventFilter& days,
                           std::vector<ValueCount>& values, qint64& events);
    static bool ReadRetention(sqlite3* db, int weeks, const EventFilter& days, std::vector<RetentionCell>& cells);

    // The statements of the reads: ?1 key, ?2 version (NULL for any), ?3 and ?4 the days ('' for
    // no bound); ?5 and ?6 the name and parameter of the values, ?5 the weeks of the retention.
    static std::string UsersSql(UsageBucket bucket);
    static std::string AdoptionSql();
    static std::string ExceptionsSql();
    static std::string ExceptionFreeSql();
    static std::string NamesSql();
    static std::string ParametersSql();
    static std::string NameEventsSql();
    static std::string ValuesSql();
    static std::string RetentionSql();

private:
    // Counts one event.
    void AddEvent(const QString& productKey, const QString& productVersion, const UsageFacts& facts);
    bool Prepare();

    sqlite3* m_db;
    // The rows gathered, by product key and version.
    std::map<std::pair<QString, QString>, UsageCounts> m_products;
    std::unique_ptr<SqliteStatement> m_days;
    std::unique_ptr<SqliteStatement> m_exceptions;
    std::unique_ptr<SqliteStatement> m_names;
    std::unique_ptr<SqliteStatement> m_values;
    std::unique_ptr<SqliteStatement> m_params;
};

} // namespace Norvex::Collector
