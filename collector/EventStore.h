#pragma once

#include "collector/StatisticsStore.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;

namespace Norvex::Collector {

class SqliteStatement;
class SqliteUsage;

// The collector's SQLite database. Served, it has two connections, each shared by the server's
// threads under a mutex of its own: one writes, the other reads, so that in write-ahead logging
// a long read runs beside the writes (and a separate reader, the report, looks while the server
// runs). Opened for the report, one connection does both.
class EventStore : public StatisticsStore
{
public:
    EventStore();
    ~EventStore() override;
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    bool Open(const QString& path, OpenMode mode);
    void Close();
    QString LastError() const override;

    // The events' texts in UTF-8 and their parameters' JSON.
    std::unique_ptr<PreparedRows> Prepare(const PackageReceipt& receipt, const Package& package) const override;
    // Stores the batch's package rows and their events in one transaction.
    bool StorePackages(const std::vector<PackageWrite>& batch, std::vector<qint64>& ids) override;
    // Its statements for a package's row (?1 to ?9 its columns, as in the table) and for an
    // event's (?1 to ?6: package_id, position, name, date_time, params, event_id; none when
    // the event's id is stored already).
    static const char* PackageInsertSql();
    static const char* EventInsertSql();
    bool StoreSettingsRequest(const SettingsRequestRecord& request) override;
    bool StoreRefusals(const std::vector<RefusedKeyCount>& counts) override;
    bool ReadRefusals(std::vector<RefusedKeyCount>& counts) override;

    bool ReadTotals(StoreTotals& totals, const EventFilter& filter = {}) override;
    bool ReadCountsByName(std::vector<NameCount>& counts, const EventFilter& filter = {}) override;
    bool ReadCountsByProduct(std::vector<ProductCount>& counts, const EventFilter& filter = {}) override;
    bool ReadSettingsCounts(std::vector<CodeCount>& counts, const EventFilter& filter = {}) override;
    bool ReadTimeline(int prefixLength, std::vector<TimeCount>& counts, const EventFilter& filter = {}) override;
    bool ReadEvents(int latest, std::vector<StoredEvent>& events, const EventFilter& filter = {}) override;
    bool ReadUsers(UsageBucket bucket, std::vector<UserPeriod>& periods, const EventFilter& filter = {}) override;
    bool ReadAdoption(std::vector<VersionDay>& rows, const EventFilter& filter = {}) override;
    bool ReadExceptions(std::vector<ExceptionCount>& rows, const EventFilter& filter = {}) override;
    bool ReadExceptionFree(std::vector<ExceptionFreeDay>& rows, const EventFilter& filter = {}) override;
    bool ReadParameters(std::vector<NameParameters>& names, const EventFilter& filter = {}) override;
    bool ReadValues(const QString& name, const QString& param, std::vector<ValueCount>& values, qint64& events,
                    const EventFilter& filter = {}) override;
    bool ReadRetention(int weeks, std::vector<RetentionCell>& cells, const EventFilter& filter = {}) override;
    bool ReadPackages(std::vector<StoredPackage>& packages);

    // Runs on the reading thread inside every read's transaction once its statements are done,
    // so a test can hold a read open; none by default.
    void SetReadHook(std::function<void()> hook);

private:
    bool CreateSchema();
    bool MigrateFrom1();
    bool MigrateFrom2();
    // The table of refused requests: outside the schema's versions, made when missing, so
    // that databases of every version since keep working and older collectors ignore it.
    bool CreateRefusalTable();
    bool MigrateFrom3();
    bool OpenReader();
    // Sets the last error to what failed and the connection's message.
    bool Fail(sqlite3* db, const QString& what);
    void SetError(const QString& error);
    // Runs a read on the reads' connection under its lock, in one read transaction.
    bool Read(const QString& what, const std::function<bool(sqlite3*)>& read);

    // The writes' connection and its lock.
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    // The reads' connection (none when they take the writes') and its lock, taken before
    // m_mutex where both are.
    std::mutex m_readMutex;
    sqlite3* m_reader = nullptr;
    std::function<void()> m_readHook;
    // The write's statements, prepared on the first write of a connection.
    std::unique_ptr<SqliteStatement> m_insertPackage;
    std::unique_ptr<SqliteStatement> m_insertEvent;
    std::unique_ptr<SqliteStatement> m_countEvents;
    std::unique_ptr<SqliteUsage> m_usage;
    QString m_path;
    mutable std::mutex m_errorMutex;
    QString m_lastError;
};

} // namespace Norvex::Collector
