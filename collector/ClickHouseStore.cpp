#include "collector/ClickHouseStore.h"

#include "collector/ClickHouseUsage.h"
#include "collector/RowBinary.h"
#include "collector/UsageFacts.h"

#include <httplib.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>

namespace Norvex::Collector {

namespace {

constexpr int SchemaVersion = 4;
constexpr int ConnectTimeoutSeconds = 5;
constexpr int AnswerTimeoutSeconds = 30;
// Package ids stay below 2^53, so they survive as JSON numbers in every reader.
constexpr qint64 PackageIdLimit = (qint64(1) << 53) - 1;

struct Table
{
    const char* name;
    const char* columns;
    const char* order;
    const char* shardingKey;
};

// Partitioned by month and ordered by product key and time: the reports narrow by both.
// Events spread over the shards one by one, so even a few large packages use them all.
const Table Tables[] = {
    {"packages",
     "package_id UInt64, received_at String, received_time DateTime, product_key String, product_version String,"
     " tracker String, package_tracker String, cur_time_local String, body_bytes UInt64, documents_bytes UInt64,"
     " event_count UInt32",
     "product_key, received_time, package_id", "package_id"},
    {"events",
     "package_id UInt64, position UInt32, received_at String, received_time DateTime, product_key String,"
     " product_version String, name String, param_names Array(String), param_types Array(String),"
     " param_values Array(String), event_id String",
     "product_key, received_time, package_id, position", "rand()"},
    {"settings_requests",
     "received_at String, received_time DateTime, product_key String, product_version String, tracker String,"
     " error_code UInt8",
     "product_key, received_time", "rand()"},
};

// A row per key and write of the counter; the readers add them up.
const Table RefusalTable = {"refused_requests",
                            "received_time DateTime, product_key String, other_keys UInt8, settings_requests UInt64,"
                            " packages UInt64, last_refused String",
                            "product_key, received_time", "rand()"};

// The readers' narrowing, as one row of the external table "filter"; see FilterRow().
constexpr char FilterStructure[] =
    "has_key UInt8, key String, has_version UInt8, version String, t_from String, t_to String";
constexpr char ProductCondition[] =
    " ((SELECT has_key FROM filter) = 0 OR product_key = (SELECT key FROM filter))"
    " AND ((SELECT has_version FROM filter) = 0 OR product_version = (SELECT version FROM filter))";

std::string TimeCondition(const char* column)
{
    const std::string c = column;
    return " ((SELECT t_from FROM filter) = '' OR " + c + " >= (SELECT t_from FROM filter))"
           " AND ((SELECT t_to FROM filter) = '' OR " + c + " < (SELECT t_to FROM filter))";
}

std::string FilterCondition()
{
    return std::string(ProductCondition) + " AND" + TimeCondition("received_at");
}

std::string FilterRow(const EventFilter& filter)
{
    const QJsonObject row{{QStringLiteral("has_key"), filter.productKey ? 1 : 0},
                          {QStringLiteral("key"), filter.productKey.value_or(QString())},
                          {QStringLiteral("has_version"), filter.productVersion ? 1 : 0},
                          {QStringLiteral("version"), filter.productVersion.value_or(QString())},
                          {QStringLiteral("t_from"), filter.from},
                          {QStringLiteral("t_to"), filter.to}};
    return QJsonDocument(row).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

// What tells events apart: the sender's id, else (from senders without ids) the row's place.
// The same event sent again is a second row with the same id, on any shard; readers count
// distinct keys, so it is counted once, whether or not both rows' packages are visible.
constexpr char EventKey[] =
    "if(event_id = '', concat(toString(package_id), ':', toString(position)), event_id)";

std::string Where(const char* head, const char* tail = "")
{
    return std::string(head) + " WHERE" + FilterCondition() + tail;
}

// Every event once, as it first came: one row per event key with the time it first arrived
// and the columns the read asks for, narrowed by the filter's time on that first arrival.
// Only rows whose package row was written count. The same event sent again is a second row
// with the same id, maybe on another shard; grouping by the key counts it once. Each read
// carries only what it needs: the grouping holds its columns for every event of the store.
std::string FirstArrivals(const std::string& columns = std::string(), const std::string& narrowing = std::string())
{
    return std::string("SELECT * FROM (SELECT ") + EventKey + " AS event_key, min(received_at) AS first_received"
           + (columns.empty() ? std::string() : ", " + columns) + " FROM events WHERE" + ProductCondition + narrowing
           + " AND package_id GLOBAL IN (SELECT package_id FROM packages WHERE" + ProductCondition
           + ") GROUP BY event_key) WHERE" + TimeCondition("first_received");
}

// Where an event first came, for the newest of them; the rest of the event is read after.
constexpr char FirstPlace[] = "argMin(package_id, received_at) AS first_package,"
                              " argMin(position, received_at) AS first_position, any(product_key) AS key,"
                              " any(product_version) AS version";
constexpr char EventContent[] =
    "any(name) AS event_name, any(param_names) AS ev_names, any(param_types) AS ev_types,"
    " any(param_values) AS ev_values";

// The chosen events, as the external table "wanted": the key and the package of each.
constexpr char WantedStructure[] = "event_key String, package_id UInt64";

std::vector<PackageParam> ParamsOf(const QJsonObject& row)
{
    const QJsonArray names = row[QStringLiteral("ev_names")].toArray();
    const QJsonArray types = row[QStringLiteral("ev_types")].toArray();
    const QJsonArray values = row[QStringLiteral("ev_values")].toArray();
    std::vector<PackageParam> params;
    for (int i = 0; i < names.size(); ++i)
        params.push_back(PackageParam{names[i].toString(), types[i].toString(), values[i].toString()});
    return params;
}

// The number of `count` digits at `at`, or -1.
int Digits(const QString& text, int at, int count)
{
    int value = 0;
    for (int i = at; i < at + count; ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// The collector's own times (yyyy-MM-ddTHH:mm:ss[.zzz]Z) are read by hand: Qt's reading of
// ISO times takes a lock of the whole process, once per package on every receiving thread.
// Any other form goes to Qt.
qint64 Seconds(const QString& receivedAt)
{
    const int length = receivedAt.size();
    const bool utc = length >= 20 && receivedAt.at(length - 1) == QLatin1Char('Z')
                     && (length == 20 || (length == 24 && receivedAt.at(19) == QLatin1Char('.') && Digits(receivedAt, 20, 3) >= 0));
    if (utc && receivedAt.at(10) == QLatin1Char('T') && receivedAt.at(13) == QLatin1Char(':')
        && receivedAt.at(16) == QLatin1Char(':')) {
        const QDate day = UsageFacts::DayOf(receivedAt); // the same reading as the event's day
        const int hour = Digits(receivedAt, 11, 2);
        const int minute = Digits(receivedAt, 14, 2);
        const int second = Digits(receivedAt, 17, 2);
        static const qint64 epoch = QDate(1970, 1, 1).toJulianDay();
        if (day.isValid() && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60)
            return (day.toJulianDay() - epoch) * 86400 + hour * 3600 + minute * 60 + second;
    }
    const QDateTime time = QDateTime::fromString(receivedAt, Qt::ISODateWithMs);
    return time.isValid() ? time.toSecsSinceEpoch() : 0;
}

bool IsIdentifier(const QString& text)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,62}$"));
    return identifier.match(text).hasMatch();
}

qint64 Number(const QJsonValue& value)
{
    // 64-bit figures may come quoted, whatever the settings say.
    return value.isString() ? value.toString().toLongLong() : static_cast<qint64>(value.toDouble());
}

} // namespace

bool ClickHouseStore::ParseUrl(const QString& text, ClickHouseAddress& address, QString& error)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString database = url.path().mid(1);
    if (!url.isValid() || url.scheme() != QLatin1String("clickhouse") || url.host().isEmpty()) {
        error = QStringLiteral("%1 is not of the form clickhouse://HOST:PORT/DATABASE").arg(text);
        return false;
    }
    if (!IsIdentifier(database)) {
        error = QStringLiteral("the database in %1 must be a name of letters, digits and _").arg(text);
        return false;
    }
    const QUrlQuery query(url);
    for (const auto& item : query.queryItems()) {
        if (item.first != QLatin1String("cluster")) {
            error = QStringLiteral("%1: unknown option %2 (only cluster=NAME is known)").arg(text, item.first);
            return false;
        }
    }
    const QString cluster = query.queryItemValue(QStringLiteral("cluster"));
    if (query.hasQueryItem(QStringLiteral("cluster")) && !IsIdentifier(cluster)) {
        error = QStringLiteral("the cluster in %1 must be a name of letters, digits and _").arg(text);
        return false;
    }
    address.host = url.host().toStdString();
    address.port = url.port(8123);
    address.database = database;
    address.cluster = cluster;
    return true;
}

ClickHouseStore::ClickHouseStore() : m_ids(std::random_device{}()) {}

ClickHouseStore::~ClickHouseStore() = default;

QString ClickHouseStore::LastError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

bool ClickHouseStore::Fail(const QString& what)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastError = what;
    return false;
}

qint64 ClickHouseStore::NewPackageId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<qint64>(m_ids() & static_cast<quint64>(PackageIdLimit));
}

bool ClickHouseStore::Run(const std::string& statement, const std::string& data, const EventFilter* filter,
                          QByteArray* answer, bool inDatabase, const std::pair<QString, QString>* subject,
                          const ExternalTable* extra, int maxThreads)
{
    QUrlQuery query;
    if (inDatabase)
        query.addQueryItem(QStringLiteral("database"), m_address.database);
    // An insert through a Distributed table is answered once every shard has its rows, so
    // our 200 to the sender means stored, not queued.
    query.addQueryItem(QStringLiteral("insert_distributed_sync"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("output_format_json_quote_64bit_integers"), QStringLiteral("0"));
    // A look-up of a few granules costs less on one thread than the setting up of many.
    if (maxThreads > 0)
        query.addQueryItem(QStringLiteral("max_threads"), QString::number(maxThreads));
    // The older summary groups every event by its key; on a large store that is more than a
    // query may hold in memory.
    if (m_groupingBytes > 0)
        query.addQueryItem(QStringLiteral("max_bytes_before_external_group_by"), QString::number(m_groupingBytes));
    query.addQueryItem(QStringLiteral("query"), QString::fromStdString(statement));
    if (filter) {
        query.addQueryItem(QStringLiteral("filter_structure"), QString::fromLatin1(FilterStructure));
        query.addQueryItem(QStringLiteral("filter_format"), QStringLiteral("JSONEachRow"));
    }
    if (filter && subject) {
        query.addQueryItem(QStringLiteral("subject_structure"), QString::fromLatin1(ClickHouseUsage::SubjectStructure));
        query.addQueryItem(QStringLiteral("subject_format"), QStringLiteral("JSONEachRow"));
    }
    if (extra) {
        query.addQueryItem(QString::fromLatin1(extra->name) + QStringLiteral("_structure"), QString::fromLatin1(extra->structure));
        query.addQueryItem(QString::fromLatin1(extra->name) + QStringLiteral("_format"), QString::fromLatin1(extra->format));
    }
    const std::string target = "/?" + query.query(QUrl::FullyEncoded).toStdString();

    // A kept connection per request at a time: ClickHouse sets up a connection for every new
    // one, which would cost each write more than its rows.
    std::unique_ptr<httplib::Client> kept;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_clients.empty()) {
            kept = std::move(m_clients.back());
            m_clients.pop_back();
        }
    }
    if (!kept) {
        kept = std::make_unique<httplib::Client>(m_address.host, m_address.port);
        kept->set_keep_alive(true);
        kept->set_tcp_nodelay(true);
        kept->set_connection_timeout(ConnectTimeoutSeconds, 0);
        kept->set_read_timeout(AnswerTimeoutSeconds, 0);
        kept->set_write_timeout(AnswerTimeoutSeconds, 0);
    }
    httplib::Client& client = *kept;
    httplib::MultipartFormDataItems form;
    if (filter) {
        httplib::MultipartFormData item;
        item.name = "filter";
        item.content = FilterRow(*filter);
        item.filename = "filter.json";
        item.content_type = "application/json";
        form.push_back(std::move(item));
    }
    if (filter && subject) {
        httplib::MultipartFormData item;
        item.name = "subject";
        item.content = QJsonDocument(QJsonObject{{QStringLiteral("name"), subject->first},
                                                 {QStringLiteral("param"), subject->second}})
                           .toJson(QJsonDocument::Compact)
                           .toStdString()
                       + "\n";
        item.filename = "subject.json";
        item.content_type = "application/json";
        form.push_back(std::move(item));
    }
    if (extra) {
        httplib::MultipartFormData item;
        item.name = extra->name;
        item.content = extra->content;
        item.filename = extra->name;
        item.content_type = "application/octet-stream";
        form.push_back(std::move(item));
    }
    httplib::Result result = !form.empty() ? client.Post(target, form) : client.Post(target, data, "text/plain; charset=utf-8");
    if (result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients.push_back(std::move(kept));
    }
    const QString where = QStringLiteral("ClickHouse at %1:%2").arg(QString::fromStdString(m_address.host)).arg(m_address.port);
    if (!result)
        return Fail(QStringLiteral("cannot reach %1: %2").arg(where, QString::fromStdString(httplib::to_string(result.error()))));
    if (result->status != 200) {
        QString text = QString::fromStdString(result->body).trimmed();
        text = text.left(text.indexOf(QLatin1String(", e.what()")) > 0 ? text.indexOf(QLatin1String(", e.what()")) : 400);
        return Fail(QStringLiteral("%1 answered HTTP %2: %3").arg(where).arg(result->status).arg(text));
    }
    if (answer)
        *answer = QByteArray::fromStdString(result->body);
    return true;
}

bool ClickHouseStore::Select(const std::string& statement, const EventFilter* filter, QJsonArray& rows,
                             const std::pair<QString, QString>* subject, const ExternalTable* extra)
{
    QByteArray answer;
    if (!Run(statement + " FORMAT JSON", std::string(), filter, &answer, true, subject, extra))
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError)
        return Fail(QStringLiteral("ClickHouse gave an answer that is not JSON: %1").arg(error.errorString()));
    rows = document.object().value(QStringLiteral("data")).toArray();
    return true;
}

bool ClickHouseStore::Open(const ClickHouseAddress& address, OpenMode mode)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_clients.clear();
    }
    m_address = address;
    m_groupingBytes = 0;
    const QString name = QStringLiteral("%1:%2/%3")
                             .arg(QString::fromStdString(address.host))
                             .arg(address.port)
                             .arg(address.database);
    QByteArray limit;
    if (!Run("SELECT value FROM system.settings WHERE name = 'max_memory_usage'", std::string(), nullptr, &limit, false))
        return false;
    m_groupingBytes = limit.trimmed().toULongLong() / 2;
    if (!address.cluster.isEmpty()) {
        QByteArray answer;
        if (!Run("SELECT count() FROM system.clusters WHERE cluster = '" + address.cluster.toStdString() + "'",
                 std::string(), nullptr, &answer, false))
            return false;
        if (answer.trimmed().toInt() == 0)
            return Fail(QStringLiteral("ClickHouse at %1 knows no cluster %2").arg(name, address.cluster));
    }
    if (mode == OpenMode::CreateOrOpen
        && !Run("CREATE DATABASE IF NOT EXISTS " + address.database.toStdString(), std::string(), nullptr, nullptr,
                false))
        return false;

    QByteArray exists;
    if (!Run("EXISTS TABLE schema_version", std::string(), nullptr, &exists))
        return mode == OpenMode::ExistingOnly ? Fail(QStringLiteral("%1 is not a collector store").arg(name)) : false;
    if (exists.trimmed() != "1") {
        if (mode == OpenMode::ExistingOnly)
            return Fail(QStringLiteral("%1 is not a collector store").arg(name));
        if (!CreateSchema())
            return false;
    }
    QByteArray version;
    if (!Run("SELECT max(version) FROM schema_version", std::string(), nullptr, &version))
        return false;
    const int stored = version.trimmed().toInt();
    const bool older = stored >= 1 && stored < SchemaVersion;
    if (older && mode == OpenMode::CreateOrOpen) {
        if ((stored == 1 && !MigrateFrom1()) || !MigrateUsage())
            return false;
        version = QByteArray::number(SchemaVersion);
    }
    if (version.trimmed().toInt() == SchemaVersion && mode == OpenMode::CreateOrOpen)
        return CreateRefusalTable();
    if (version.trimmed().toInt() != SchemaVersion)
        return Fail(QStringLiteral("%1 has the schema version %2; this collector reads %3%4")
                        .arg(name, QString::fromLatin1(version.trimmed()))
                        .arg(SchemaVersion)
                        .arg(older ? QStringLiteral(" (serving it once migrates it)") : QString()));
    return true;
}

bool ClickHouseStore::MigrateFrom1()
{
    // Rows stored before have no ids, as from a sender that gives none. A table that has the
    // column already (a migration that broke off) is left as it is, so the migration is done
    // again next time; ClickHouse 18.16 knows no ADD COLUMN IF NOT EXISTS.
    const bool sharded = !m_address.cluster.isEmpty();
    const std::vector<std::string> tables =
        sharded ? std::vector<std::string>{"events_local", "events"} : std::vector<std::string>{"events"};
    for (const std::string& table : tables) {
        QByteArray has;
        if (!Run("SELECT count() FROM system.columns WHERE database = currentDatabase() AND table = '" + table
                     + "' AND name = 'event_id'",
                 std::string(), nullptr, &has))
            return false;
        if (has.trimmed().toInt() == 0
            && !Run("ALTER TABLE " + table + " ADD COLUMN event_id String", std::string(), nullptr, nullptr))
            return false;
    }
    return true;
}

bool ClickHouseStore::MigrateUsage()
{
    // Each event once as it first came, a share of them at a time so that no answer holds
    // them all, and none that the table counts already: a migration that broke off goes on
    // where it stopped, and one after another on the servers of a cluster adds nothing twice.
    for (const std::string& statement : ClickHouseUsage::SchemaStatements(m_address.cluster, m_address.database)) {
        if (!Run(statement, std::string(), nullptr, nullptr))
            return false;
    }
    QByteArray stored;
    if (!Run("SELECT count() FROM events", std::string(), nullptr, &stored))
        return false;
    constexpr qint64 EventsPerShare = 100000;
    const qint64 shares = stored.trimmed().toLongLong() / EventsPerShare + 1;
    const EventFilter everything;
    for (qint64 share = 0; share < shares; ++share) {
        QJsonArray rows;
        if (!Select("SELECT first_package, first_position, first_received, key, version, event_name, ev_names, ev_types,"
                    " ev_values, event_key FROM ("
                        + FirstArrivals(std::string(FirstPlace) + ", " + EventContent,
                                        std::string(" AND cityHash64(") + EventKey + ") % " + std::to_string(shares)
                                        + " = " + std::to_string(share))
                        + ")",
                    &everything, rows))
            return false;
        std::vector<std::pair<QJsonObject, PackageEvent>> events;
        std::vector<ClickHouseTally::Claim> claims;
        std::string lookup;
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            PackageEvent event;
            event.name = row[QStringLiteral("event_name")].toString();
            const QString key = row[QStringLiteral("event_key")].toString();
            // The key is the id, or the package and place of an event without one.
            if (!key.contains(QLatin1Char(':')))
                event.id = key;
            event.params = ParamsOf(row);
            claims.push_back(ClickHouseTally::ClaimOf(event, static_cast<quint64>(Number(row[QStringLiteral("first_package")])),
                                                      static_cast<quint32>(Number(row[QStringLiteral("first_position")]))));
            ClickHouseUsage::AppendClaim(lookup, claims.back());
            events.emplace_back(row, std::move(event));
        }
        std::unordered_set<std::string> known;
        if (!lookup.empty() && !KnownClaims(lookup, known))
            return false;
        ClickHouseTally tally;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (known.count(ClickHouseUsage::ClaimKey(claims[i])) == 0)
                tally.Add(events[i].first[QStringLiteral("first_received")].toString(),
                          events[i].first[QStringLiteral("key")].toString(),
                          events[i].first[QStringLiteral("version")].toString(), events[i].second, claims[i]);
        }
        if (!tally.Empty() && !Run(ClickHouseUsage::InsertStatement(), tally.Rows(static_cast<quint64>(NewPackageId())),
                                   nullptr, nullptr))
            return false;
    }
    for (const std::string& statement : ClickHouseUsage::ObsoleteStatements(m_address.cluster)) {
        if (!Run(statement, std::string(), nullptr, nullptr))
            return false;
    }
    return RecordVersion();
}

bool ClickHouseStore::KnownClaims(const std::string& claims, std::unordered_set<std::string>& known)
{
    const ExternalTable table{"claims", ClickHouseUsage::ClaimsStructure, "RowBinary", claims};
    // The look-up reads a granule or so of every part for each user and day, and only the ids
    // of most: on one thread it still ends before the inserts it runs beside, even for the
    // largest batch, and more threads cost the server, busy with those inserts, more than
    // they save (measured under load: about a quarter less of its time on one than on four).
    QByteArray answer;
    if (!Run(ClickHouseUsage::KnownClaimsStatement(), std::string(), nullptr, &answer, true, nullptr, &table, 1))
        return false;
    ClickHouseUsage::ReadClaimKeys(answer, known);
    return true;
}

void ClickHouseStore::HoldClaims(const std::vector<std::size_t>& digests)
{
    std::unique_lock<std::mutex> lock(m_claimsMutex);
    m_claimsReleased.wait(lock, [&] {
        return std::none_of(digests.begin(), digests.end(), [this](std::size_t digest) { return m_heldClaims.count(digest) > 0; });
    });
    m_heldClaims.insert(digests.begin(), digests.end());
}

void ClickHouseStore::ReleaseClaims(const std::vector<std::size_t>& digests)
{
    {
        std::lock_guard<std::mutex> lock(m_claimsMutex);
        for (std::size_t digest : digests)
            m_heldClaims.erase(digest);
    }
    m_claimsReleased.notify_all();
}

bool ClickHouseStore::CreateSchema()
{
    const bool sharded = !m_address.cluster.isEmpty();
    for (const Table& table : Tables) {
        const std::string local = std::string(table.name) + (sharded ? "_local" : "");
        if (!Run("CREATE TABLE IF NOT EXISTS " + local + " (" + table.columns
                     + ") ENGINE = MergeTree() PARTITION BY toYYYYMM(received_time) ORDER BY (" + table.order + ")",
                 std::string(), nullptr, nullptr))
            return false;
        if (sharded
            && !Run("CREATE TABLE IF NOT EXISTS " + std::string(table.name) + " AS " + local + " ENGINE = Distributed("
                        + m_address.cluster.toStdString() + ", " + m_address.database.toStdString() + ", " + local
                        + ", " + table.shardingKey + ")",
                    std::string(), nullptr, nullptr))
            return false;
    }
    for (const std::string& statement : ClickHouseUsage::SchemaStatements(m_address.cluster, m_address.database)) {
        if (!Run(statement, std::string(), nullptr, nullptr))
            return false;
    }
    // Last, so that a store whose creation broke off is created again next time. Each shard
    // keeps its own record: a later version migrates shard by shard.
    return RecordVersion();
}

bool ClickHouseStore::CreateRefusalTable()
{
    const std::string local = std::string(RefusalTable.name) + (m_address.cluster.isEmpty() ? "" : "_local");
    return Run("CREATE TABLE IF NOT EXISTS " + local + " (" + RefusalTable.columns
                   + ") ENGINE = MergeTree() PARTITION BY toYYYYMM(received_time) ORDER BY (" + RefusalTable.order + ")",
               std::string(), nullptr, nullptr)
           && (m_address.cluster.isEmpty()
               || Run("CREATE TABLE IF NOT EXISTS " + std::string(RefusalTable.name) + " AS " + local
                          + " ENGINE = Distributed(" + m_address.cluster.toStdString() + ", "
                          + m_address.database.toStdString() + ", " + local + ", " + RefusalTable.shardingKey + ")",
                      std::string(), nullptr, nullptr));
}

bool ClickHouseStore::RecordVersion()
{
    const QJsonObject row{{QStringLiteral("version"), SchemaVersion},
                          {QStringLiteral("applied_at"), QDateTime::currentSecsSinceEpoch()}};
    return Run("CREATE TABLE IF NOT EXISTS schema_version (version UInt32, applied_at DateTime)"
               " ENGINE = MergeTree() ORDER BY version",
               std::string(), nullptr, nullptr)
           && Run("INSERT INTO schema_version FORMAT JSONEachRow",
                  QJsonDocument(row).toJson(QJsonDocument::Compact).toStdString(), nullptr, nullptr);
}

namespace {

// The columns in the order the rows carry them.
constexpr char EventColumns[] = "package_id, position, received_at, received_time, product_key, product_version, name,"
                                " param_names, param_types, param_values, event_id";
constexpr char PackageColumns[] = "package_id, received_at, received_time, product_key, product_version, tracker,"
                                  " package_tracker, cur_time_local, body_bytes, documents_bytes, event_count";

} // namespace

std::string ClickHouseStore::InsertStatement(const char* table)
{
    return std::string("INSERT INTO ") + table + " (" + (std::strcmp(table, "events") == 0 ? EventColumns : PackageColumns)
           + ") FORMAT RowBinary";
}

std::unique_ptr<PreparedRows> ClickHouseStore::Prepare(const PackageReceipt& receipt, const Package& package) const
{
    auto rows = std::make_unique<Rows>();
    rows->id = NewPackageId();
    const auto id = static_cast<quint64>(rows->id);
    const auto seconds = static_cast<quint32>(Seconds(receipt.receivedAt));
    // What every event row of the package repeats after its position, made once.
    std::string common;
    RowBinary::AppendText(common, receipt.receivedAt);
    RowBinary::AppendInteger(common, seconds);
    RowBinary::AppendText(common, receipt.productKey);
    RowBinary::AppendText(common, receipt.productVersion);

    std::string& events = rows->events;
    quint32 position = 0;
    for (const PackageEvent& event : package.events) {
        RowBinary::AppendInteger(events, id);
        RowBinary::AppendInteger(events, position++);
        events += common;
        RowBinary::AppendText(events, event.name);
        for (QString PackageParam::*field : {&PackageParam::name, &PackageParam::type, &PackageParam::value}) {
            RowBinary::AppendLength(events, event.params.size());
            for (const PackageParam& param : event.params)
                RowBinary::AppendText(events, param.*field);
        }
        RowBinary::AppendText(events, event.id);
    }
    // The usage rows as if every event were new, as nearly all are; the write makes them
    // anew, without them, for the few whose claim it finds stored.
    ClickHouseTally tally;
    std::unordered_set<std::string> ids;
    position = 0;
    for (const PackageEvent& event : package.events) {
        ClickHouseTally::Claim claim = ClickHouseTally::ClaimOf(event, id, position++);
        // An id given twice in one package is one event.
        if (claim.sent && !ids.insert(claim.id).second)
            continue;
        tally.Add(receipt.receivedAt, receipt.productKey, receipt.productVersion, event, claim);
        if (claim.sent) {
            ClickHouseUsage::AppendClaim(rows->lookup, claim);
            rows->digests.push_back(std::hash<std::string>{}(claim.id));
        }
        rows->claims.push_back(std::move(claim));
    }
    rows->usage = tally.Rows(id);
    std::string& row = rows->package;
    RowBinary::AppendInteger(row, id);
    row += common;
    RowBinary::AppendText(row, receipt.tracker);
    RowBinary::AppendText(row, package.tracker);
    RowBinary::AppendText(row, receipt.curTimeLocal);
    RowBinary::AppendInteger(row, static_cast<quint64>(receipt.bodyBytes));
    RowBinary::AppendInteger(row, static_cast<quint64>(package.documentsBytes));
    RowBinary::AppendInteger(row, static_cast<quint32>(package.events.size()));
    return rows;
}

bool ClickHouseStore::StorePackages(const std::vector<PackageWrite>& batch, std::vector<qint64>& ids)
{
    ids.clear();
    std::vector<qint64> batchIds;
    std::vector<std::unique_ptr<PreparedRows>> madeHere;
    std::vector<const Rows*> prepared;
    batchIds.reserve(batch.size());
    prepared.reserve(batch.size());
    std::size_t eventBytes = 0;
    std::size_t packageBytes = 0;
    std::size_t lookupBytes = 0;
    std::size_t sent = 0;
    for (const PackageWrite& write : batch) {
        if (!write.rows)
            madeHere.push_back(Prepare(*write.receipt, *write.package));
        const auto* rows = static_cast<const Rows*>(write.rows ? write.rows : madeHere.back().get());
        prepared.push_back(rows);
        batchIds.push_back(rows->id);
        eventBytes += rows->events.size();
        packageBytes += rows->package.size();
        lookupBytes += rows->lookup.size();
        sent += rows->digests.size();
    }
    // The rows were made on the receiving threads; the write only joins them.
    std::string events;
    std::string packages;
    std::string lookup;
    std::vector<std::size_t> held;
    events.reserve(eventBytes);
    packages.reserve(packageBytes);
    lookup.reserve(lookupBytes);
    held.reserve(sent);
    for (const Rows* rows : prepared) {
        events += rows->events;
        packages += rows->package;
        lookup += rows->lookup;
        held.insert(held.end(), rows->digests.begin(), rows->digests.end());
    }
    // The sender's ids of the batch: those given twice in it count once, and those stored
    // already not again. While this write looks them up and stores them, no other write of
    // this collector may do so for the same ids. A digest twice in the batch (nearly always
    // an id in two of its packages) sends the write the exact way below.
    std::sort(held.begin(), held.end());
    const bool repeated = std::adjacent_find(held.begin(), held.end()) != held.end();
    held.erase(std::unique(held.begin(), held.end()), held.end());
    HoldClaims(held);
    struct Release
    {
        ClickHouseStore& store;
        const std::vector<std::size_t>& digests;
        ~Release() { store.ReleaseClaims(digests); }
    } release{*this, held};

    // The look-up runs beside the inserts of events and packages; neither needs the other.
    std::unordered_set<std::string> known;
    std::future<bool> looked;
    if (!lookup.empty())
        looked = std::async(std::launch::async, [this, &lookup, &known] { return KnownClaims(lookup, known); });
    // One insert per table, each a single block that ClickHouse takes whole or not at all.
    // The package rows go after the events and are what makes a batch count: the readers see
    // only events whose package row exists, so events of a batch whose package rows failed
    // stay unseen when the senders send those packages again.
    const bool stored = (events.empty() || Run(InsertStatement("events"), events, nullptr, nullptr))
                        && Run(InsertStatement("packages"), packages, nullptr, nullptr);
    if ((looked.valid() && !looked.get()) || !stored)
        return false;
    // The usage rows go after the package rows, so they count only stored events; with them
    // go the claims of the events they count, in the same insert, so an event is counted if
    // and only if its claim is stored. A batch answered 503 after its package rows is sent
    // again, and its events, unclaimed, are counted then.
    std::string usage;
    if (!repeated && known.empty()) {
        // As nearly always: every event new, each once in the batch.
        std::size_t usageBytes = 0;
        for (const Rows* rows : prepared)
            usageBytes += rows->usage.size();
        usage.reserve(usageBytes);
        for (const Rows* rows : prepared)
            usage += rows->usage;
    } else {
        usage = RecountedUsage(batch, prepared, known);
    }
    if (!usage.empty() && !Run(ClickHouseUsage::InsertStatement(), usage, nullptr, nullptr))
        return false;
    ids = std::move(batchIds);
    return true;
}

std::string ClickHouseStore::RecountedUsage(const std::vector<PackageWrite>& batch, const std::vector<const Rows*>& prepared,
                                            const std::unordered_set<std::string>& known)
{
    // Each package's rows as made, unless one of its events is stored already or came in an
    // earlier package of the batch; such a package's rows are made anew without them.
    std::string usage;
    std::unordered_set<std::string> counted;
    for (std::size_t p = 0; p < prepared.size(); ++p) {
        const Rows& rows = *prepared[p];
        const bool again = std::any_of(rows.claims.begin(), rows.claims.end(), [&](const ClickHouseTally::Claim& claim) {
            return claim.sent && (known.count(ClickHouseUsage::ClaimKey(claim)) > 0 || counted.count(claim.id) > 0);
        });
        if (!again) {
            usage += rows.usage;
            for (const ClickHouseTally::Claim& claim : rows.claims) {
                if (claim.sent)
                    counted.insert(claim.id);
            }
            continue;
        }
        ClickHouseTally tally;
        const Package& package = *batch[p].package;
        const PackageReceipt& receipt = *batch[p].receipt;
        quint32 position = 0;
        for (const PackageEvent& event : package.events) {
            const ClickHouseTally::Claim claim = ClickHouseTally::ClaimOf(event, static_cast<quint64>(rows.id), position++);
            if (claim.sent && (known.count(ClickHouseUsage::ClaimKey(claim)) > 0 || !counted.insert(claim.id).second))
                continue;
            tally.Add(receipt.receivedAt, receipt.productKey, receipt.productVersion, event, claim);
        }
        if (!tally.Empty())
            usage += tally.Rows(static_cast<quint64>(rows.id));
    }
    return usage;
}

bool ClickHouseStore::StoreSettingsRequest(const SettingsRequestRecord& request)
{
    const QJsonObject row{{QStringLiteral("received_at"), request.receivedAt},
                          {QStringLiteral("received_time"), Seconds(request.receivedAt)},
                          {QStringLiteral("product_key"), request.productKey},
                          {QStringLiteral("product_version"), request.productVersion},
                          {QStringLiteral("tracker"), request.tracker},
                          {QStringLiteral("error_code"), request.errorCode}};
    return Run("INSERT INTO settings_requests FORMAT JSONEachRow",
               QJsonDocument(row).toJson(QJsonDocument::Compact).toStdString(), nullptr, nullptr);
}

bool ClickHouseStore::StoreRefusals(const std::vector<RefusedKeyCount>& counts)
{
    std::string rows;
    for (const RefusedKeyCount& count : counts) {
        const QJsonObject row{{QStringLiteral("received_time"), Seconds(count.lastRefused)},
                              {QStringLiteral("product_key"), count.productKey},
                              {QStringLiteral("other_keys"), count.otherKeys ? 1 : 0},
                              {QStringLiteral("settings_requests"), count.settingsRequests},
                              {QStringLiteral("packages"), count.packages},
                              {QStringLiteral("last_refused"), count.lastRefused}};
        rows += QJsonDocument(row).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }
    return rows.empty() || Run("INSERT INTO refused_requests FORMAT JSONEachRow", rows, nullptr, nullptr);
}

bool ClickHouseStore::ReadRefusals(std::vector<RefusedKeyCount>& counts)
{
    counts.clear();
    // A store no collector has served since refusals were counted has no such table.
    QByteArray exists;
    if (!Run("EXISTS TABLE " + std::string(RefusalTable.name), std::string(), nullptr, &exists))
        return false;
    if (exists.trimmed() != "1")
        return true;
    QJsonArray rows;
    if (!Select("SELECT product_key, other_keys, sum(settings_requests) AS settings, sum(packages) AS refused_packages,"
                " max(last_refused) AS last FROM refused_requests GROUP BY product_key, other_keys"
                " ORDER BY settings + refused_packages DESC, other_keys, product_key",
                nullptr, rows))
        return false;
    for (const QJsonValue& row : rows)
        counts.push_back(RefusedKeyCount{row[QStringLiteral("product_key")].toString(),
                                         Number(row[QStringLiteral("other_keys")]) != 0,
                                         Number(row[QStringLiteral("settings")]),
                                         Number(row[QStringLiteral("refused_packages")]),
                                         row[QStringLiteral("last")].toString()});
    return true;
}

bool ClickHouseStore::ReadTotals(StoreTotals& totals, const EventFilter& filter)
{
    totals = StoreTotals();
    QJsonArray packages;
    QJsonArray times;
    QJsonArray settings;
    QJsonArray distinct;
    if (!Select(Where("SELECT count() AS packages, sum(body_bytes) AS bytes,"
                      " min(received_at) AS first, max(received_at) AS last FROM packages"),
                &filter, packages)
        || !Select("SELECT count() AS events FROM (" + FirstArrivals() + ")", &filter, distinct)
        // The first DATE_TIME of each event, as the SQLite store keeps it; an event has the
        // same parameters each time it is sent.
        || !Select("SELECT min(date_time) AS first, max(date_time) AS last FROM ("
                       + FirstArrivals("any(param_values[indexOf(param_names, 'DATE_TIME')]) AS date_time",
                                       " AND has(param_names, 'DATE_TIME')")
                       + ")",
                   &filter, times)
        || !Select(Where("SELECT count() AS requests FROM settings_requests"), &filter, settings))
        return false;
    const QJsonObject p = packages.at(0).toObject();
    totals.packages = Number(p.value(QStringLiteral("packages")));
    totals.bodyBytes = Number(p.value(QStringLiteral("bytes")));
    totals.events = Number(distinct.at(0).toObject().value(QStringLiteral("events")));
    if (totals.packages > 0) {
        totals.firstReceived = p.value(QStringLiteral("first")).toString();
        totals.lastReceived = p.value(QStringLiteral("last")).toString();
    }
    const QJsonObject t = times.at(0).toObject();
    totals.firstEventTime = t.value(QStringLiteral("first")).toString();
    totals.lastEventTime = t.value(QStringLiteral("last")).toString();
    totals.settingsRequests = Number(settings.at(0).toObject().value(QStringLiteral("requests")));
    return true;
}

bool ClickHouseStore::ReadCountsByName(std::vector<NameCount>& counts, const EventFilter& filter)
{
    counts.clear();
    QJsonArray rows;
    if (!Select("SELECT event_name AS name, count() AS events FROM (" + FirstArrivals("any(name) AS event_name")
                    + ") GROUP BY name ORDER BY events DESC, name",
                &filter, rows))
        return false;
    for (const QJsonValue& row : rows)
        counts.push_back(NameCount{row[QStringLiteral("name")].toString(), Number(row[QStringLiteral("events")])});
    return true;
}

bool ClickHouseStore::ReadCountsByProduct(std::vector<ProductCount>& counts, const EventFilter& filter)
{
    counts.clear();
    QJsonArray rows;
    QJsonArray events;
    if (!Select(Where("SELECT product_key, product_version, count() AS packages FROM packages",
                      " GROUP BY product_key, product_version ORDER BY product_key, product_version"),
                &filter, rows)
        || !Select("SELECT key AS product_key, version AS product_version, count() AS events FROM ("
                       + FirstArrivals("any(product_key) AS key, any(product_version) AS version")
                       + ") GROUP BY product_key, product_version",
                   &filter, events))
        return false;
    QMap<QPair<QString, QString>, qint64> distinct;
    for (const QJsonValue& row : events)
        distinct.insert({row[QStringLiteral("product_key")].toString(), row[QStringLiteral("product_version")].toString()},
                        Number(row[QStringLiteral("events")]));
    for (const QJsonValue& row : rows) {
        const QString key = row[QStringLiteral("product_key")].toString();
        const QString version = row[QStringLiteral("product_version")].toString();
        counts.push_back(ProductCount{key, version, Number(row[QStringLiteral("packages")]), distinct.value({key, version})});
    }
    return true;
}

bool ClickHouseStore::ReadSettingsCounts(std::vector<CodeCount>& counts, const EventFilter& filter)
{
    counts.clear();
    QJsonArray rows;
    if (!Select(Where("SELECT error_code, count() AS requests FROM settings_requests",
                      " GROUP BY error_code ORDER BY error_code"),
                &filter, rows))
        return false;
    for (const QJsonValue& row : rows)
        counts.push_back(CodeCount{static_cast<int>(Number(row[QStringLiteral("error_code")])),
                                   Number(row[QStringLiteral("requests")])});
    return true;
}

bool ClickHouseStore::ReadTimeline(int prefixLength, std::vector<TimeCount>& counts, const EventFilter& filter)
{
    counts.clear();
    QJsonArray rows;
    // The length is the caller's number, never text from outside.
    // Each event in the period it first arrived in.
    if (!Select("SELECT substring(first_received, 1, " + std::to_string(prefixLength)
                    + ") AS period, count() AS events FROM (" + FirstArrivals() + ") GROUP BY period ORDER BY period",
                &filter, rows))
        return false;
    for (const QJsonValue& row : rows)
        counts.push_back(TimeCount{row[QStringLiteral("period")].toString(), Number(row[QStringLiteral("events")])});
    return true;
}

bool ClickHouseStore::ReadEvents(int latest, std::vector<StoredEvent>& events, const EventFilter& filter)
{
    events.clear();
    QJsonArray chosen;
    const std::string limit = latest > 0 ? " LIMIT " + std::to_string(latest) : std::string();
    // An event sent again is listed once, as it first came. The newest are chosen on their
    // keys and places alone; only their rows are read whole.
    if (!Select("SELECT event_key, first_package AS package_id, first_received AS received_at, key AS product_key,"
                " version AS product_version FROM ("
                    + FirstArrivals(FirstPlace) + ") ORDER BY received_at DESC, package_id DESC, first_position DESC"
                    + limit,
                &filter, chosen))
        return false;
    if (chosen.isEmpty())
        return true;
    std::string wanted;
    for (const QJsonValue& value : chosen) {
        RowBinary::AppendText(wanted, value[QStringLiteral("event_key")].toString());
        RowBinary::AppendInteger(wanted, static_cast<quint64>(Number(value[QStringLiteral("package_id")])));
    }
    const ExternalTable table{"wanted", WantedStructure, "RowBinary", wanted};
    QJsonArray contents;
    // Any row of a key in its first package has what the event had when it first came.
    if (!Select(std::string("SELECT ") + EventKey + " AS event_key, " + EventContent + " FROM events WHERE"
                    + ProductCondition + " AND package_id GLOBAL IN (SELECT package_id FROM wanted) AND " + EventKey
                    + " GLOBAL IN (SELECT event_key FROM wanted) GROUP BY event_key",
                &filter, contents, nullptr, &table))
        return false;
    std::map<QString, QJsonObject> byKey;
    for (const QJsonValue& value : contents) {
        const QJsonObject row = value.toObject();
        byKey.emplace(row[QStringLiteral("event_key")].toString(), row);
    }
    qint64 id = chosen.size();
    for (const QJsonValue& value : chosen) {
        const QJsonObject row = value.toObject();
        const auto content = byKey.find(row[QStringLiteral("event_key")].toString());
        // Rows are never deleted, so a chosen event has its rows; one that has none is left
        // out rather than listed empty.
        if (content == byKey.end()) {
            --id;
            continue;
        }
        StoredEvent event;
        // ClickHouse has no row numbers; the newest event gets the highest, as in SQLite.
        event.id = id--;
        event.packageId = Number(row[QStringLiteral("package_id")]);
        event.receivedAt = row[QStringLiteral("received_at")].toString();
        event.productKey = row[QStringLiteral("product_key")].toString();
        event.productVersion = row[QStringLiteral("product_version")].toString();
        event.name = content->second[QStringLiteral("event_name")].toString();
        event.params = ParamsOf(content->second);
        events.push_back(std::move(event));
    }
    std::reverse(events.begin(), events.end());
    return true;
}

bool ClickHouseStore::ReadUsers(UsageBucket bucket, std::vector<UserPeriod>& periods, const EventFilter& filter)
{
    periods.clear();
    const EventFilter days = UsageFacts::Days(filter);
    QJsonArray users;
    QJsonArray events;
    if (!Select(ClickHouseUsage::UsersStatement(bucket), &days, users)
        || !Select(ClickHouseUsage::EventsStatement(bucket), &days, events))
        return false;
    // Every period with events; those whose events have no user have none.
    std::map<QString, UserPeriod> byPeriod;
    for (const QJsonValue& row : events) {
        const QString period = row[QStringLiteral("period")].toString();
        byPeriod[period] = UserPeriod{period, 0, 0, Number(row[QStringLiteral("events")])};
    }
    for (const QJsonValue& row : users) {
        UserPeriod& period = byPeriod[row[QStringLiteral("period")].toString()];
        period.start = row[QStringLiteral("period")].toString();
        period.users = Number(row[QStringLiteral("users")]);
        period.newUsers = Number(row[QStringLiteral("new_users")]);
    }
    for (auto& entry : byPeriod)
        periods.push_back(std::move(entry.second));
    return true;
}

bool ClickHouseStore::ReadAdoption(std::vector<VersionDay>& rows, const EventFilter& filter)
{
    rows.clear();
    const EventFilter days = UsageFacts::Days(filter);
    QJsonArray versions;
    QJsonArray totals;
    if (!Select(ClickHouseUsage::AdoptionStatement(), &days, versions)
        || !Select(ClickHouseUsage::DayUsersStatement(), &days, totals))
        return false;
    std::map<std::pair<QString, QString>, qint64> dayUsers;
    for (const QJsonValue& row : totals)
        dayUsers[{row[QStringLiteral("d")].toString(), row[QStringLiteral("product_key")].toString()}] =
            Number(row[QStringLiteral("users")]);
    for (const QJsonValue& row : versions) {
        const QString day = row[QStringLiteral("d")].toString();
        const QString key = row[QStringLiteral("product_key")].toString();
        rows.push_back(VersionDay{day, key, row[QStringLiteral("product_version")].toString(),
                                  Number(row[QStringLiteral("users")]), dayUsers[{day, key}]});
    }
    return true;
}

bool ClickHouseStore::ReadExceptions(std::vector<ExceptionCount>& rows, const EventFilter& filter)
{
    rows.clear();
    const EventFilter days = UsageFacts::Days(filter);
    QJsonArray result;
    if (!Select(ClickHouseUsage::ExceptionsStatement(), &days, result))
        return false;
    for (const QJsonValue& row : result)
        rows.push_back(ExceptionCount{row[QStringLiteral("exception")].toString(),
                                      row[QStringLiteral("product_key")].toString(),
                                      row[QStringLiteral("product_version")].toString(),
                                      Number(row[QStringLiteral("events")]), Number(row[QStringLiteral("users")])});
    return true;
}

bool ClickHouseStore::ReadExceptionFree(std::vector<ExceptionFreeDay>& rows, const EventFilter& filter)
{
    rows.clear();
    const EventFilter days = UsageFacts::Days(filter);
    QJsonArray result;
    if (!Select(ClickHouseUsage::ExceptionFreeStatement(), &days, result))
        return false;
    for (const QJsonValue& row : result)
        rows.push_back(ExceptionFreeDay{row[QStringLiteral("d")].toString(), row[QStringLiteral("product_key")].toString(),
                                        row[QStringLiteral("product_version")].toString(),
                                        Number(row[QStringLiteral("users")]),
                                        Number(row[QStringLiteral("with_exception")])});
    return true;
}

bool ClickHouseStore::ReadParameters(std::vector<NameParameters>& names, const EventFilter& filter)
{
    names.clear();
    const EventFilter days = UsageFacts::Days(filter);
    QJsonArray counts;
    QJsonArray params;
    if (!Select(ClickHouseUsage::NamesStatement(), &days, counts)
        || !Select(ClickHouseUsage::ParametersStatement(), &days, params))
        return false;
    std::map<QString, NameParameters> byName;
    for (const QJsonValue& row : counts) {
        const QString name = row[QStringLiteral("name")].toString();
        byName[name] = NameParameters{name, Number(row[QStringLiteral("events")]), {}};
    }
    for (const QJsonValue& row : params) {
        NameParameters& entry = byName[row[QStringLiteral("name")].toString()];
        entry.name = row[QStringLiteral("name")].toString();
        entry.parameters.push_back(row[QStringLiteral("param")].toString());
    }
    for (auto& entry : byName)
        names.push_back(std::move(entry.second));
    return true;
}

bool ClickHouseStore::ReadValues(const QString& name, const QString& param, std::vector<ValueCount>& values,
                                 qint64& events, const EventFilter& filter)
{
    values.clear();
    events = 0;
    const EventFilter days = UsageFacts::Days(filter);
    const std::pair<QString, QString> subject{name, param};
    QJsonArray total;
    QJsonArray result;
    if (!Select(ClickHouseUsage::NameEventsStatement(), &days, total, &subject)
        || !Select(ClickHouseUsage::ValuesStatement(), &days, result, &subject))
        return false;
    events = Number(total.at(0)[QStringLiteral("events")]);
    for (const QJsonValue& row : result)
        values.push_back(ValueCount{row[QStringLiteral("value")].toString(), Number(row[QStringLiteral("events")])});
    return true;
}

bool ClickHouseStore::ReadRetention(int weeks, std::vector<RetentionCell>& cells, const EventFilter& filter)
{
    cells.clear();
    const EventFilter days = UsageFacts::Days(filter);
    QJsonArray result;
    if (!Select(ClickHouseUsage::RetentionStatement(weeks), &days, result))
        return false;
    for (const QJsonValue& row : result)
        cells.push_back(RetentionCell{row[QStringLiteral("c")].toString(),
                                      static_cast<int>(Number(row[QStringLiteral("span")])),
                                      Number(row[QStringLiteral("active")])});
    return true;
}

} // namespace Norvex::Collector
