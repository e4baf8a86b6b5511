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

// The collector's SQLite database. One connection, shared by the server's threads under a
// mutex; write-ahead logging lets a separate reader (the report) look while the server runs.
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

private:
    bool CreateSchema();
    bool MigrateFrom1();
    bool MigrateFrom2();
    // The table of refused requests: outside the schema's versions, made when missing, so
    // that databases of every version since keep working and older collectors ignore it.
    bool CreateRefusalTable();
    bool MigrateFrom3();
    bool Fail(const QString& what);
    // Runs a usage view's read under the lock in one read transaction.
    bool ReadUsage(const QString& what, const std::function<bool(sqlite3*)>& read);

    mutable std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    // The write's statements, prepared on the first write of a connection.
    std::unique_ptr<SqliteStatement> m_insertPackage;
    std::unique_ptr<SqliteStatement> m_insertEvent;
    std::unique_ptr<SqliteStatement> m_countEvents;
    std::unique_ptr<SqliteUsage> m_usage;
    QString m_path;
    QString m_lastError;
};

} // namespace Norvex::Collector
