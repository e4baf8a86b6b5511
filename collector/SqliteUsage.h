#pragma once

#include "collector/StatisticsStore.h"
#include "collector/UsageFacts.h"
#include "collector/UsageRecords.h"

#include <QString>

#include <map>
#include <string>
#include <tuple>
#include <vector>

struct sqlite3;

namespace Norvex::Collector {

// The SQLite store's daily aggregates of the usage views: kept in the write transaction of
// the events they count (Add for each event stored, Write before the commit), so they are
// exactly as durable as the events, and read instead of the events.
class SqliteUsage
{
public:
    // Creates the aggregate tables in an open transaction.
    static bool CreateTables(sqlite3* db);
    // Fills them from every stored event, in an open transaction (a database of an older
    // layout, once).
    static bool Backfill(sqlite3* db);

    // An event the write stored (not one whose id was stored before).
    void Add(const QString& productKey, const QString& productVersion, const UsageFacts& facts);
    // Adds what was gathered to the tables and forgets it.
    bool Write(sqlite3* db);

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
    using DayKey = std::tuple<QString, QString, QString, QString>; // key, version, day, huid
    struct DayCount
    {
        qint64 events = 0;
        qint64 exceptions = 0;
    };
    std::map<DayKey, DayCount> m_days;
    std::map<std::tuple<QString, QString, QString, QString, QString>, qint64> m_exceptions; // + exception
    std::map<std::tuple<QString, QString, QString, QString>, qint64> m_names; // name, key, version, day
    // name, param, value, key, version, day
    std::map<std::tuple<QString, QString, QString, QString, QString, QString>, qint64> m_values;
};

} // namespace Norvex::Collector
