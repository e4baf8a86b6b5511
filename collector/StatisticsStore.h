#pragma once

#include "collector/Package.h"
#include "collector/UsageRecords.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace Norvex::Collector {

// What the server knew about a package besides its body.
struct PackageReceipt
{
    QString receivedAt;     // UTC, ISO 8601 with milliseconds
    QString productKey;     // the query's "key"
    QString productVersion; // the query's "version"
    QString tracker;        // the query's "tracker"
    QString curTimeLocal;   // the query's "cur_time_local"
    qint64 bodyBytes = 0;
};

// A store's rows of one package, made before its batch is written.
class PreparedRows
{
public:
    virtual ~PreparedRows() = default;
};

// One package of a batch written at once; the caller keeps all of it alive until the write
// is done. `rows`, when set, are the store's Prepare() of this package.
struct PackageWrite
{
    const PackageReceipt* receipt = nullptr;
    const Package* package = nullptr;
    const PreparedRows* rows = nullptr;
};

struct SettingsRequestRecord
{
    QString receivedAt;
    QString productKey;
    QString productVersion;
    QString tracker;
    int errorCode = 0;      // what the server answered
};

struct StoredPackage
{
    qint64 id = 0;
    PackageReceipt receipt;
    QString packageTracker; // the body's "tracker" attribute
    qint64 documentsBytes = 0;
    qint64 eventCount = 0;
};

struct StoredEvent
{
    qint64 id = 0;
    qint64 packageId = 0;
    QString receivedAt;
    QString productKey;
    QString productVersion;
    QString name;
    std::vector<PackageParam> params; // in document order
};

struct NameCount
{
    QString name;
    qint64 count = 0;
};

struct ProductCount
{
    QString productKey;
    QString productVersion;
    qint64 packages = 0;
    qint64 events = 0;
};

struct CodeCount
{
    int errorCode = 0;
    qint64 count = 0;
};

struct StoreTotals
{
    qint64 packages = 0;
    qint64 events = 0;
    qint64 bodyBytes = 0;
    qint64 settingsRequests = 0;
    QString firstReceived;  // empty while nothing was stored
    QString lastReceived;
    QString firstEventTime; // the smallest and largest "DATE_TIME" parameter
    QString lastEventTime;
};

// Narrows what the read operations see. An unset field does not narrow; the times compare
// with the packages' UTC reception times, from inclusive, to exclusive.
struct EventFilter
{
    std::optional<QString> productKey;
    std::optional<QString> productVersion;
    QString from; // UTC, ISO 8601 with milliseconds, as receivedAt; empty for no bound
    QString to;
};

struct TimeCount
{
    QString bucket; // the start of the period, as the leading part of receivedAt
    qint64 events = 0;
};

// Where the collector keeps what it received, and what the report and the dashboard read
// back. Every operation is safe to call from the server's threads at once. A store that fails
// says why in LastError().
class StatisticsStore
{
public:
    enum class OpenMode
    {
        CreateOrOpen, // the server: creates the store and its tables when missing
        ExistingOnly, // the report: an existing collector store, read only
    };

    virtual ~StatisticsStore() = default;

    virtual QString LastError() const = 0;

    // Stores every package of the batch with its events in one write that the store keeps
    // whole or not at all: either all of them are stored, with their ids in `ids` in the
    // batch's order, or none is and the result is false, so every sender keeps its documents.
    virtual bool StorePackages(const std::vector<PackageWrite>& batch, std::vector<qint64>& ids) = 0;
    // Makes the rows of one package ahead of its batch, on the thread that received it, so
    // that packages are made ready side by side and the write only writes; null when the
    // store has nothing to make ahead.
    virtual std::unique_ptr<PreparedRows> Prepare(const PackageReceipt& receipt, const Package& package) const
    {
        (void)receipt;
        (void)package;
        return nullptr;
    }
    // How many batches are worth writing at the same time.
    virtual int ConcurrentWrites() const { return 1; }

    // One package as a batch of its own: its id, or -1 when the store did not take it.
    qint64 StorePackage(const PackageReceipt& receipt, const Package& package);
    virtual bool StoreSettingsRequest(const SettingsRequestRecord& request) = 0;

    virtual bool ReadTotals(StoreTotals& totals, const EventFilter& filter = {}) = 0;
    virtual bool ReadCountsByName(std::vector<NameCount>& counts, const EventFilter& filter = {}) = 0;
    virtual bool ReadCountsByProduct(std::vector<ProductCount>& counts, const EventFilter& filter = {}) = 0;
    virtual bool ReadSettingsCounts(std::vector<CodeCount>& counts, const EventFilter& filter = {}) = 0;
    // Events per period, oldest first; `prefixLength` characters of receivedAt name the period
    // (13 for hours, 10 for days). Periods without events are left out.
    virtual bool ReadTimeline(int prefixLength, std::vector<TimeCount>& counts, const EventFilter& filter = {}) = 0;
    // The `latest` most recent events, oldest first; all of them when `latest` is 0 or less.
    virtual bool ReadEvents(int latest, std::vector<StoredEvent>& events, const EventFilter& filter = {}) = 0;

    // The usage views. Each event counts once, at its own day (its DATE_TIME, else the day it
    // arrived); the filter's times select whole days (UsageFacts::Days). A user is a HUID;
    // events without one are no user's. A user's first day is over everything the filter's
    // key and version let through, whatever its times. Rows come in the order of their
    // texts, period first.
    virtual bool ReadUsers(UsageBucket bucket, std::vector<UserPeriod>& periods, const EventFilter& filter = {}) = 0;
    virtual bool ReadAdoption(std::vector<VersionDay>& rows, const EventFilter& filter = {}) = 0;
    virtual bool ReadExceptions(std::vector<ExceptionCount>& rows, const EventFilter& filter = {}) = 0;
    virtual bool ReadExceptionFree(std::vector<ExceptionFreeDay>& rows, const EventFilter& filter = {}) = 0;
    virtual bool ReadParameters(std::vector<NameParameters>& names, const EventFilter& filter = {}) = 0;
    // The events of `name` by the value of `param` (those without it are not among them),
    // and all events of `name` in `events`.
    virtual bool ReadValues(const QString& name, const QString& param, std::vector<ValueCount>& values, qint64& events,
                            const EventFilter& filter = {}) = 0;
    // The cohorts' active users for offsets 0 to `weeks`.
    virtual bool ReadRetention(int weeks, std::vector<RetentionCell>& cells, const EventFilter& filter = {}) = 0;
};

inline qint64 StatisticsStore::StorePackage(const PackageReceipt& receipt, const Package& package)
{
    std::vector<qint64> ids;
    return StorePackages({PackageWrite{&receipt, &package}}, ids) && ids.size() == 1 ? ids.front() : -1;
}

} // namespace Norvex::Collector
