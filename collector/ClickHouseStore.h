#pragma once

#include "collector/ClickHouseTally.h"
#include "collector/StatisticsStore.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class QJsonArray;

namespace httplib {
class Client;
} // namespace httplib

namespace Norvex::Collector {

// Where a ClickHouse store lives: clickhouse://HOST:PORT/DATABASE[?cluster=NAME], with PORT
// the server's HTTP port. With a cluster, every table is a Distributed table over a local
// MergeTree table of the same name with "_local" on each shard.
struct ClickHouseAddress
{
    std::string host;
    int port = 8123;
    QString database;
    QString cluster;
};

// The collector's store in ClickHouse, over its HTTP interface. Rows travel in
// INSERT ... FORMAT RowBinary, and the values a query is narrowed by travel as an external
// table, so no text that came from a host or a reader ever becomes part of a statement.
class ClickHouseStore : public StatisticsStore
{
public:
    static bool ParseUrl(const QString& url, ClickHouseAddress& address, QString& error);

    ClickHouseStore();
    ~ClickHouseStore() override;
    ClickHouseStore(const ClickHouseStore&) = delete;
    ClickHouseStore& operator=(const ClickHouseStore&) = delete;

    // Creates the database and the tables when missing (CreateOrOpen), or checks that they
    // are a collector's (ExistingOnly); refuses a store of another schema version.
    bool Open(const ClickHouseAddress& address, OpenMode mode);

    QString LastError() const override;

    // A package's rows for both tables in RowBinary, under the id it is stored with.
    class Rows : public PreparedRows
    {
    public:
        qint64 id = 0;
        std::string events;
        std::string package;
        std::string usage; // the usage views' rows of its events, all of them counted
        std::vector<ClickHouseTally::Claim> claims; // of the events in `usage`, in their order
        // Of the claims with the sender's ids: their rows for the look-up, and a digest of
        // each id, made here so that a write only joins them.
        std::string lookup;
        std::vector<std::size_t> digests;
    };
    // The statement that inserts rows of Rows into "events" or "packages".
    static std::string InsertStatement(const char* table);

    std::unique_ptr<PreparedRows> Prepare(const PackageReceipt& receipt, const Package& package) const override;
    // One insert into each table for the whole batch.
    bool StorePackages(const std::vector<PackageWrite>& batch, std::vector<qint64>& ids) override;
    // Inserts of separate batches run side by side; ClickHouse takes them in parallel.
    int ConcurrentWrites() const override { return 4; }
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

private:
    struct ExternalTable
    {
        const char* name;
        const char* structure;
        const char* format;
        std::string content;
    };
    // Runs one statement, on at most `maxThreads` of the server's threads (0: as many as it
    // sees fit); `data` follows the statement (the rows of an INSERT); with a filter,
    // its values go along as the external table "filter". The answer's body in `answer`.
    // A `subject` (a name and a parameter) goes along as the external table "subject".
    bool Run(const std::string& statement, const std::string& data, const EventFilter* filter, QByteArray* answer,
             bool inDatabase = true, const std::pair<QString, QString>* subject = nullptr,
             const ExternalTable* extra = nullptr, int maxThreads = 0);
    // A SELECT answered in FORMAT JSON: its rows as objects.
    bool Select(const std::string& statement, const EventFilter* filter, QJsonArray& rows,
                const std::pair<QString, QString>* subject = nullptr, const ExternalTable* extra = nullptr);
    bool CreateSchema();
    bool MigrateFrom1();
    // Fills the usage table from the events stored, each once as it first came, leaving out
    // those it counts already, and drops the tables of the layout before.
    bool MigrateUsage();
    // The usage rows of a batch some of whose events are stored already (`known`, the claims'
    // ClaimKey()s) or come twice in it: each event counted once, those stored already not at all.
    static std::string RecountedUsage(const std::vector<PackageWrite>& batch, const std::vector<const Rows*>& prepared,
                                      const std::unordered_set<std::string>& known);
    // Of `claims` (rows of ClickHouseUsage::AppendClaim), the ClaimKey()s of those stored already.
    bool KnownClaims(const std::string& claims, std::unordered_set<std::string>& known);
    // While a write holds an event's claim unsettled, another write with the same event
    // waits for it, so that the two never both count it.
    // Ids are held by their digests, sorted and each once: two ids of one digest only wait
    // for each other.
    void HoldClaims(const std::vector<std::size_t>& digests);
    void ReleaseClaims(const std::vector<std::size_t>& digests);
    bool RecordVersion();
    // The table of refused requests: outside the schema's versions, made when missing, so
    // that stores of every version since keep working and older collectors ignore it.
    bool CreateRefusalTable();
    bool Fail(const QString& what);
    qint64 NewPackageId() const;

    ClickHouseAddress m_address;
    // Half the memory the server grants a query, or 0 where it grants any: past it a grouping
    // goes on on disk instead of failing the read.
    quint64 m_groupingBytes = 0;
    mutable std::mutex m_mutex; // guards the error text, the id generator and the connections
    std::vector<std::unique_ptr<httplib::Client>> m_clients; // kept connections not in use
    QString m_lastError;
    mutable std::mt19937_64 m_ids;
    std::mutex m_claimsMutex;
    std::condition_variable m_claimsReleased;
    std::unordered_set<std::size_t> m_heldClaims; // the digests of the ids in writes under way
};

} // namespace Norvex::Collector
