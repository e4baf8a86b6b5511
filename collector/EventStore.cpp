/*
 * Keeps received packages with their events, settings requests and counts of refused product keys
 * in a SQLite database, and reads the reports' figures back from it. Open brings the file to the
 * current schema and must succeed first; without it the stores and reads set the last error and
 * return false. Prepare turns a package into bound-ready texts without a lock, and StorePackages
 * writes such rows and their usage counts in one transaction under m_mutex. The Read methods pass
 * their queries as a callback to Read, which supplies the connection, the transaction and the
 * error text under m_readMutex. Close ends both connections.
 */
#include "collector/EventStore.h"

#include "collector/JsonText.h"
#include "collector/SqliteStatement.h"
#include "collector/SqliteUsage.h"
#include "collector/UsageCounts.h"
#include "collector/UsageFacts.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <utility>

namespace Norvex::Collector {

namespace {

// The layout Open accepts in user_version. The number is written out again in the last of the
// schema statements, so the two change together: otherwise a file created here would be taken for
// an older one at the next Open. A new number also needs its own step at the end of Open's
// migration chain.
constexpr int SchemaVersion = 4;
// How long SQLite keeps trying for a lock that another connection holds before a statement fails
// as busy. Both the writer and the reader get it.
constexpr int BusyTimeoutMs = 5000;

// Every statement is a constant text; values only ever travel as bound parameters.
// An event is one row: its parameters, which are only ever read with the event, are a JSON
// array of [name, type, value] triples in document order, and the "DATE_TIME" parameter the
// totals need has a column of its own.
const char* const SchemaStatements[] = {
    "CREATE TABLE packages ("
    " id INTEGER PRIMARY KEY,"
    " received_at TEXT NOT NULL,"
    " product_key TEXT NOT NULL,"
    " product_version TEXT NOT NULL,"
    " tracker TEXT NOT NULL,"
    " package_tracker TEXT NOT NULL,"
    " cur_time_local TEXT NOT NULL,"
    " body_bytes INTEGER NOT NULL,"
    " documents_bytes INTEGER NOT NULL,"
    " event_count INTEGER NOT NULL)",
    "CREATE INDEX packages_by_time ON packages(received_at)",
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY,"
    " package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " date_time TEXT,"
    " params TEXT NOT NULL DEFAULT '[]',"
    " event_id TEXT)",
    "CREATE INDEX events_by_package ON events(package_id)",
    // The sender's id of an event: stored once, however often the event is sent. Events of
    // senders that give no ids have none, and each is kept (and costs the index nothing).
    "CREATE UNIQUE INDEX events_by_event_id ON events(event_id) WHERE event_id IS NOT NULL",
    "CREATE INDEX events_by_name ON events(name)",
    "CREATE TABLE settings_requests ("
    " id INTEGER PRIMARY KEY,"
    " received_at TEXT NOT NULL,"
    " product_key TEXT NOT NULL,"
    " product_version TEXT NOT NULL,"
    " tracker TEXT NOT NULL,"
    " error_code INTEGER NOT NULL)",
    "PRAGMA user_version = 4",
};

// From the first layout (one row per parameter in "params") to the second, in place.
const char* const MigrationFrom1[] = {
    "ALTER TABLE events ADD COLUMN date_time TEXT",
    "ALTER TABLE events ADD COLUMN params TEXT NOT NULL DEFAULT '[]'",
};
// Run after MigrateFrom1 has rewritten the events, since dropping "params" earlier would lose the
// rows it reads. The version goes last, in the same transaction.
const char* const MigrationFrom1Last[] = {
    "DROP TABLE params",
    "CREATE INDEX IF NOT EXISTS packages_by_time ON packages(received_at)",
    "PRAGMA user_version = 2",
};

// From the second layout to the third: events get the sender's id. Rows stored before have
// none, as if from a sender that gives none.
const char* const MigrationFrom2[] = {
    "ALTER TABLE events ADD COLUMN event_id TEXT",
    "CREATE UNIQUE INDEX events_by_event_id ON events(event_id) WHERE event_id IS NOT NULL",
    "PRAGMA user_version = 3",
};

// One row per refused product key; the keys beyond those counted one by one share the row
// whose other_keys is 1.
constexpr char RefusalTable[] =
    "CREATE TABLE IF NOT EXISTS refused_keys ("
    " product_key TEXT NOT NULL,"
    " other_keys INTEGER NOT NULL,"
    " settings_requests INTEGER NOT NULL,"
    " packages INTEGER NOT NULL,"
    " last_refused TEXT NOT NULL,"
    " PRIMARY KEY (product_key, other_keys))";

// Matched exactly, upper and lower case included, by DateTimeOf.
const QString DateTimeParam = QStringLiteral("DATE_TIME");

// Whether two texts are one: the same characters in the same place.
bool Same(const QString& one, const QString& other)
{
    // Compares addresses, not characters, so the cost does not grow with the text. Copies of a
    // QString share their data until one is changed, which is what makes this true for them. False
    // proves nothing: two equal texts in separate buffers also give false, and the callers then
    // merely convert or write the text again.
    return one.size() == other.size() && one.constData() == other.constData();
}

// One parameter's [name, type, value] in the parameters column.
void AppendParam(std::string& json, const PackageParam& param)
{
    // The order is a contract with ParamsFromJson, which reads the three by index. A parameter A
    // of type int with the value 5 becomes ["A","int","5"], 15 bytes.
    json += '[';
    JsonText::AppendString(json, param.name);
    json += ',';
    JsonText::AppendString(json, param.type);
    json += ',';
    JsonText::AppendString(json, param.value);
    json += ']';
}

// The parameters column of one event.
std::string ParamsJson(const std::vector<PackageParam>& params)
{
    // Writes each parameter anew; the migration uses it, where no texts are shared between events.
    // No parameters give "[]", the same as the column's default. The 64 bytes per parameter are
    // only a first reservation, and longer texts make the string grow.
    std::string json;
    json.reserve(64 * params.size() + 2);
    json += '[';
    for (const PackageParam& param : params) {
        // The opening bracket is the one character always there, so a longer text means a
        // parameter has been written before this one.
        if (json.size() > 1)
            json += ',';
        AppendParam(json, param);
    }
    json += ']';
    return json;
}

// The parameters columns of a package's events in turn. The events of a package mostly share
// their parameters' texts with the event before (see the scanner), and a parameter whose
// three texts are shared with the one at its place in the event before has its JSON copied
// from there instead of written again. Both events must outlive the next call.
class ParamsJsonWriter
{
public:
    // Parameters are compared place by place, so one inserted near the front makes those after it
    // be written anew even if their texts are shared. The string passed in must not be the one of
    // the previous call: it is cleared at once, while the copies still come from the previous one.
    void Write(const std::vector<PackageParam>& params, std::string& json)
    {
        json.clear();
        // Neighbouring events tend to be of similar length, so the size of the text before, with
        // 16 bytes to spare, mostly avoids growing. The first call has nothing to go by and
        // estimates 64 bytes a parameter.
        json.reserve(m_json ? m_json->size() + 16 : 64 * params.size() + 2);
        json += '[';
        m_pieces.clear();
        for (std::size_t i = 0; i < params.size(); ++i) {
            const PackageParam& param = params[i];
            if (i > 0)
                json += ',';
            // Taken after the comma, so a piece holds the triple alone and can be copied to any
            // place. With two parameters of 15 bytes each, the first piece is (1, 15), the comma
            // stands at 16 and the second piece starts at 17.
            const std::size_t start = json.size();
            const PackageParam* before = m_before && i < m_before->size() ? &(*m_before)[i] : nullptr;
            if (before && Same(before->name, param.name) && Same(before->type, param.type)
                && Same(before->value, param.value))
                json.append(*m_json, m_beforePieces[i].first, m_beforePieces[i].second);
            else
                AppendParam(json, param);
            // Recorded for copied and newly written parameters alike, so a text shared by many
            // events in a row is copied on from one to the next.
            m_pieces.emplace_back(start, json.size() - start);
        }
        json += ']';
        // Only now may the pointers move on: the loop above still read the previous event through
        // them. The swap keeps both vectors' memory for the next call.
        m_before = &params;
        m_json = &json;
        m_beforePieces.swap(m_pieces);
    }

private:
    // Not owned, and null until the first Write, which therefore writes every parameter itself.
    const std::vector<PackageParam>* m_before = nullptr;
    // The text written by the previous call, set together with m_before; the offsets in
    // m_beforePieces are valid for this string only.
    const std::string* m_json = nullptr;
    // Where each parameter's JSON is in *m_json, and in the one being written.
    std::vector<std::pair<std::size_t, std::size_t>> m_beforePieces;
    // Filled during a Write and swapped with m_beforePieces at its end. Between calls it holds
    // outdated offsets, which is why Write clears it first.
    std::vector<std::pair<std::size_t, std::size_t>> m_pieces;
};

// The reverse of AppendParam for a whole column. A text that is not a JSON array gives no
// parameters, and an element missing from a triple gives an empty text, so a damaged row reads as
// less data and not as a failure.
std::vector<PackageParam> ParamsFromJson(const char* data, int size)
{
    std::vector<PackageParam> params;
    // fromRawData wraps the bytes without copying them, so the caller's memory has to stay valid
    // until the parsing is done. ReadEvents passes the column of the current row, which lasts
    // until the statement's next step.
    const QJsonArray array = QJsonDocument::fromJson(QByteArray::fromRawData(data, size)).array();
    params.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue& item : array) {
        const QJsonArray triple = item.toArray();
        params.push_back(PackageParam{triple.at(0).toString(), triple.at(1).toString(), triple.at(2).toString()});
    }
    return params;
}

// An event's texts in UTF-8, as they are bound.
struct EventRow
{
    // Shares its bytes with the row before when the two events' names share theirs; see Prepare.
    QByteArray name;
    QByteArray dateTime; // null without a DATE_TIME parameter
    std::string params;
    QByteArray id; // null when the sender gave none
};

// What Prepare returns behind the PreparedRows type. StorePackages casts back without a check, so
// the rows in a PackageWrite must come from this class's Prepare and from the very package they
// are written with: events[i] here belongs to package.events[i].
class SqliteRows : public PreparedRows
{
public:
    std::vector<EventRow> events;
    // What the events add to the usage views, when every one of them is stored.
    UsageCounts usage;
};

// The first parameter of that name counts if there are several. The result points into the event
// and lasts only while its parameters are left unchanged; null means there is none.
const QString* DateTimeOf(const PackageEvent& event)
{
    for (const PackageParam& param : event.params) {
        if (param.name == DateTimeParam)
            return &param.value;
    }
    return nullptr;
}

// Narrows rows of a table aliased "p" that has received_at, product_key and product_version
// (packages and settings_requests); its values are the parameters ?1 to ?4.
std::string FilterClause()
{
    // A null key or version and an empty time each switch their condition off. The start is
    // inclusive and the end exclusive, compared as text: from '2024-01-01' to '2024-01-02',
    // '2024-01-01T08:00' is in and '2024-01-02T00:00' is out. It begins with a space because
    // callers append it directly to WHERE or AND, and a query's own parameters have to start at
    // ?5.
    return " (?1 IS NULL OR p.product_key = ?1) AND (?2 IS NULL OR p.product_version = ?2)"
           " AND (?3 = '' OR p.received_at >= ?3) AND (?4 = '' OR p.received_at < ?4)";
}

using Statement = SqliteStatement;

bool Execute(sqlite3* db, const char* sql)
{
    return SqliteStatement::Execute(db, sql);
}

} // namespace

EventStore::EventStore() = default;

EventStore::~EventStore()
{
    Close();
}

// Returns a copy under a mutex of its own, so it can be asked while a long write or read holds the
// others. The text is that of the latest failure on whichever thread, and a later success does not
// clear it.
QString EventStore::LastError() const
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastError;
}

void EventStore::SetError(const QString& error)
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_lastError = error;
}

// Returns false so that callers can report and return in one expression. SQLite's message
// describes the latest call on the connection, so this has to come before a ROLLBACK or a close.
// With a null connection the text stands alone.
bool EventStore::Fail(sqlite3* db, const QString& what)
{
    SetError(db ? what + QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(db)) : what);
    return false;
}

// The hook runs inside Read, with m_readMutex held and the read transaction still open. It must
// therefore not read from this store or set a hook itself, as the mutex is not recursive. Setting
// one waits for a read in progress.
void EventStore::SetReadHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    m_readHook = std::move(hook);
}

// CreateOrOpen creates, migrates and prepares the file for serving; ExistingOnly takes only a
// database of the current version and makes the connection refuse writes. The steps run while ok
// holds, so the first failure keeps its error text, and the store is then left closed.
bool EventStore::Open(const QString& path, OpenMode mode)
{
    // Before the lock, since Close takes the same two mutexes and would wait for itself.
    Close();
    std::scoped_lock lock(m_mutex, m_readMutex);
    m_path = path;
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
    const int flags = (mode == OpenMode::CreateOrOpen ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE)
                      | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        Fail(m_db, QStringLiteral("cannot open the database %1").arg(path));
        // SQLite usually hands out a handle even when opening fails. It has to be closed too,
        // though only after Fail has taken the message from it.
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(m_db, BusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);

    bool ok = true;
    // SQLite reports 0 for a file in which no version was ever set, a new one included, so -1
    // marks a version that was not read. The block below ends the statement before the schema
    // changes and before a possible close.
    qint64 version = -1;
    {
        Statement statement(m_db, "PRAGMA user_version");
        if (statement.Prepared() && statement.Step() == SQLITE_ROW)
            version = statement.Int(0);
        else
            ok = Fail(m_db, QStringLiteral("%1 is not a readable SQLite database").arg(path));
    }
    if (ok && version == 0 && mode == OpenMode::CreateOrOpen) {
        ok = CreateSchema();
    } else if (ok && version >= 1 && version < SchemaVersion && mode == OpenMode::CreateOrOpen) {
        // Each step commits by itself and records its version, and the next one builds on it.
        // Version 1 runs all three, version 2 the last two, version 3 only MigrateFrom3. If the
        // second step fails on a file of version 1, the file stays at 2 and the next Open goes on
        // from there.
        ok = (version > 1 || MigrateFrom1()) && (version > 2 || MigrateFrom2()) && MigrateFrom3();
    } else if (ok && version != SchemaVersion) {
        // Reached by version 0 or an older one in ExistingOnly mode, and by numbers outside the
        // known range in both. Version 3 gets the hint about migrating, version 5 does not, since
        // serving would not help there.
        SetError(version == 0 ? QStringLiteral("%1 is not a collector database").arg(path)
                              : QStringLiteral("%1 has the schema version %2; this collector reads %3%4")
                                    .arg(path)
                                    .arg(version)
                                    .arg(SchemaVersion)
                                    .arg(version >= 1 && version < SchemaVersion
                                             ? QStringLiteral(" (serving it once migrates it)")
                                             : QString()));
        ok = false;
    }
    if (ok && mode == OpenMode::CreateOrOpen)
        ok = CreateRefusalTable();
    if (ok && mode == OpenMode::CreateOrOpen && !Execute(m_db, "PRAGMA journal_mode = WAL"))
        ok = Fail(m_db, QStringLiteral("cannot switch %1 to write-ahead logging").arg(path));
    if (ok && !Execute(m_db, "PRAGMA foreign_keys = ON"))
        ok = Fail(m_db, QStringLiteral("cannot enable foreign keys"));
    // The handle itself was opened for reading and writing; from here on SQLite refuses statements
    // that would change the database.
    if (ok && mode == OpenMode::ExistingOnly && !Execute(m_db, "PRAGMA query_only = ON"))
        ok = Fail(m_db, QStringLiteral("cannot make the connection read only"));
    // Served, the reads get a connection of their own, opened once the schema is final: in
    // write-ahead logging they read their snapshot while the writer commits, so a long
    // dashboard query no longer holds up the packages' writes. A private database (in memory
    // or a temporary file) cannot be opened twice and keeps one connection.
    if (ok && mode == OpenMode::CreateOrOpen && !path.isEmpty() && path != QLatin1String(":memory:"))
        ok = OpenReader();

    // A failing OpenReader has already closed its own handle, and the statements used above have
    // ended with their blocks, so the writer's connection is all that is left to close.
    if (!ok) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    return ok;
}

// Called by Open with both mutexes held. Its failure makes Open fail as a whole; the store does
// not fall back to reading through the writer's connection.
bool EventStore::OpenReader()
{
    if (sqlite3_open_v2(m_path.toUtf8().constData(), &m_reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        Fail(m_reader, QStringLiteral("cannot open the database %1 for reading").arg(m_path));
        sqlite3_close(m_reader);
        m_reader = nullptr;
        return false;
    }
    sqlite3_busy_timeout(m_reader, BusyTimeoutMs);
    sqlite3_extended_result_codes(m_reader, 1);
    return true;
}

// Version 0 alone does not prove a file new, because databases of other programs may leave it at 0
// as well; hence the count of what the schema holds. The version is set in the same transaction as
// the tables, so a creation that breaks off leaves a file that is still empty and can be tried
// again.
bool EventStore::CreateSchema()
{
    // Only an empty file becomes a collector database; anything else is someone's data.
    {
        Statement statement(m_db, "SELECT COUNT(*) FROM sqlite_master");
        if (!statement.Prepared() || statement.Step() != SQLITE_ROW)
            return Fail(m_db, QStringLiteral("cannot read %1").arg(m_path));
        if (statement.Int(0) != 0) {
            SetError(QStringLiteral("%1 is not a collector database").arg(m_path));
            return false;
        }
    }
    if (!Execute(m_db, "BEGIN IMMEDIATE"))
        return Fail(m_db, QStringLiteral("cannot create the tables in %1").arg(m_path));
    for (const char* sql : SchemaStatements) {
        if (!Execute(m_db, sql)) {
            Fail(m_db, QStringLiteral("cannot create the tables in %1").arg(m_path));
            Execute(m_db, "ROLLBACK");
            return false;
        }
    }
    // The version is already set at this point, but neither it nor the tables count before the
    // COMMIT.
    if (!SqliteUsage::CreateTables(m_db)) {
        Fail(m_db, QStringLiteral("cannot create the tables in %1").arg(m_path));
        Execute(m_db, "ROLLBACK");
        return false;
    }
    if (!Execute(m_db, "COMMIT")) {
        Fail(m_db, QStringLiteral("cannot create the tables in %1").arg(m_path));
        Execute(m_db, "ROLLBACK");
        return false;
    }
    return true;
}

// Gathers each event's rows of the old table into one JSON text and its date, then drops the
// table. Events that had no parameter rows are not touched and keep the defaults: '[]' and no
// date.
bool EventStore::MigrateFrom1()
{
    const auto abandon = [this](const QString& what) {
        Fail(m_db, QStringLiteral("cannot migrate %1 from the schema version 1: %2").arg(m_path, what));
        Execute(m_db, "ROLLBACK");
        return false;
    };
    // One transaction: a migration that breaks off leaves the database as it was.
    if (!Execute(m_db, "BEGIN IMMEDIATE"))
        return abandon(QStringLiteral("cannot start a transaction"));
    for (const char* sql : MigrationFrom1) {
        if (!Execute(m_db, sql))
            return abandon(QString::fromUtf8(sql));
    }
    {
        // The order brings an event's rows together, so only one event is held in memory at a
        // time. Both statements end with this block, before the table they read is dropped.
        Statement params(m_db, "SELECT event_id, name, type, value FROM params ORDER BY event_id, position");
        Statement update(m_db, "UPDATE events SET params = ?2, date_time = ?3 WHERE id = ?1");
        if (!params.Prepared() || !update.Prepared())
            return abandon(QStringLiteral("cannot read the parameters"));
        PackageEvent event;
        // Stands for no event yet; flush then has nothing to write, so an empty table passes
        // through as well.
        qint64 eventId = -1;
        const auto flush = [&]() {
            if (eventId < 0)
                return true;
            update.Reset();
            const bool ok = update.Bind(1, eventId) && update.Bind(2, ParamsJson(event.params))
                            && update.Bind(3, DateTimeOf(event)) && update.Run();
            // Only after the update has run, because the date bound to it points into these
            // parameters.
            event.params.clear();
            return ok;
        };
        int rc;
        while ((rc = params.Step()) == SQLITE_ROW) {
            // A new id means the event before is complete. For rows with the event ids 7, 7, 9 the
            // first flush does nothing, the 9 writes event 7 with two parameters, and the flush
            // after the loop writes event 9.
            if (params.Int(0) != eventId) {
                if (!flush())
                    return abandon(QStringLiteral("cannot rewrite an event"));
                eventId = params.Int(0);
            }
            event.params.push_back(PackageParam{params.Text(1), params.Text(2), params.Text(3)});
        }
        // The last event has no row after it to set off its flush. A result other than SQLITE_DONE
        // means the reading broke off, and dropping the old table then would lose parameters.
        if (rc != SQLITE_DONE || !flush())
            return abandon(QStringLiteral("cannot rewrite the events"));
    }
    for (const char* sql : MigrationFrom1Last) {
        if (!Execute(m_db, sql))
            return abandon(QString::fromUtf8(sql));
    }
    if (!Execute(m_db, "COMMIT"))
        return abandon(QStringLiteral("cannot commit"));
    return true;
}

// No rows need rewriting. The new column is NULL in the rows already there, and the unique index
// leaves those out, so building it cannot meet duplicates.
bool EventStore::MigrateFrom2()
{
    if (!Execute(m_db, "BEGIN IMMEDIATE"))
        return Fail(m_db, QStringLiteral("cannot migrate %1 from the schema version 2: cannot start a transaction").arg(m_path));
    for (const char* sql : MigrationFrom2) {
        if (!Execute(m_db, sql)) {
            Fail(m_db, QStringLiteral("cannot migrate %1 from the schema version 2: %2").arg(m_path, QString::fromUtf8(sql)));
            Execute(m_db, "ROLLBACK");
            return false;
        }
    }
    if (!Execute(m_db, "COMMIT")) {
        Fail(m_db, QStringLiteral("cannot migrate %1 from the schema version 2: cannot commit").arg(m_path));
        Execute(m_db, "ROLLBACK");
        return false;
    }
    return true;
}

// Outside the version numbering: the table is added to a database of the current version where it
// is missing, and Open runs this each time it serves.
bool EventStore::CreateRefusalTable()
{
    return Execute(m_db, RefusalTable) || Fail(m_db, QStringLiteral("cannot create the table of refused keys in %1").arg(m_path));
}

bool EventStore::MigrateFrom3()
{
    // The usage views' aggregates, filled from the events stored so far, in one transaction.
    const auto abandon = [this](const QString& what) {
        Fail(m_db, QStringLiteral("cannot migrate %1 from the schema version 3: %2").arg(m_path, what));
        Execute(m_db, "ROLLBACK");
        return false;
    };
    if (!Execute(m_db, "BEGIN IMMEDIATE"))
        return abandon(QStringLiteral("cannot start a transaction"));
    if (!SqliteUsage::CreateTables(m_db))
        return abandon(QStringLiteral("cannot create the usage tables"));
    if (!SqliteUsage::Backfill(m_db))
        return abandon(QStringLiteral("cannot count the stored events"));
    // Undone together with the counts if the transaction fails, so the next Open finds version 3
    // and starts the count afresh instead of adding to half of one.
    if (!Execute(m_db, "PRAGMA user_version = 4"))
        return abandon(QStringLiteral("cannot record the version"));
    if (!Execute(m_db, "COMMIT"))
        return abandon(QStringLiteral("cannot commit"));
    return true;
}

void EventStore::Close()
{
    // Waits for a write and a read in progress. Read takes m_readMutex first and m_mutex second;
    // scoped_lock acquires the two without risk of deadlock against that order. Closing twice, or
    // before any Open, does nothing, as null handles are skipped.
    std::scoped_lock lock(m_mutex, m_readMutex);
    // Statements first: a connection with statements left does not close. The reads finalize
    // theirs before they return.
    m_usage.reset();
    m_insertPackage.reset();
    m_insertEvent.reset();
    m_countEvents.reset();
    if (m_reader) {
        // With the reader gone first, the writer's connection is the last of this store, and it
        // can fold the write-ahead log back into the database, which a read-only one cannot.
        sqlite3_close(m_reader);
        m_reader = nullptr;
    }
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

// Uses no member and takes no lock, so the costly conversion can run on the receiving threads
// while another write is under way. The rows come out in the order of the package's events.
std::unique_ptr<PreparedRows> EventStore::Prepare(const PackageReceipt& receipt, const Package& package) const
{
    auto rows = std::make_unique<SqliteRows>();
    rows->events.reserve(package.events.size());
    ParamsJsonWriter json; // writes into rows that stay where they are: all are reserved
    for (std::size_t i = 0; i < package.events.size(); ++i) {
        const PackageEvent& event = package.events[i];
        const QString* time = DateTimeOf(event);
        // A name shared with the event before is the same text.
        const bool sameName = i > 0 && Same(package.events[i - 1].name, event.name);
        // The reused name is a shared copy of the previous row's bytes, with no second conversion.
        // An empty id becomes null, which the unique index passes over; stored as an empty text,
        // all events without an id would count as one and the same.
        rows->events.push_back(EventRow{sameName ? rows->events.back().name : event.name.toUtf8(),
                                        time ? time->toUtf8() : QByteArray(), std::string(),
                                        event.id.isEmpty() ? QByteArray() : event.id.toLatin1()});
        json.Write(event.params, rows->events.back().params);
    }
    // Counts all events as if each were new. StorePackages uses the result only when that turns
    // out to be so.
    rows->usage.AddPackage(receipt.receivedAt, package.events);
    return rows;
}

// The numbers match the Bind calls in StorePackages, so a new column has to be added in both
// places.
const char* EventStore::PackageInsertSql()
{
    return "INSERT INTO packages (received_at, product_key, product_version, tracker,"
           " package_tracker, cur_time_local, body_bytes, documents_bytes, event_count)"
           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
}

// An event whose id is already stored inserts no row and is no error, which lets a sender repeat a
// package. The clause covers uniqueness only; a missing required value still fails.
const char* EventStore::EventInsertSql()
{
    return "INSERT INTO events (package_id, position, name, date_time, params, event_id)"
           " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING";
}

// On success ids holds one package id per entry of the batch, in the same order; on failure it is
// empty and nothing of the batch is stored.
bool EventStore::StorePackages(const std::vector<PackageWrite>& batch, std::vector<qint64>& ids)
{
    ids.clear();
    // Rows not made ahead by the receiving thread are made here, before the lock.
    std::vector<std::unique_ptr<PreparedRows>> madeHere;
    std::vector<const SqliteRows*> rows;
    for (const PackageWrite& write : batch) {
        if (!write.rows)
            madeHere.push_back(Prepare(*write.receipt, *write.package));
        // The plain pointers stay valid while madeHere grows, since only its unique_ptrs move and
        // not the rows they own.
        rows.push_back(static_cast<const SqliteRows*>(write.rows ? write.rows : madeHere.back().get()));
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db) {
        SetError(QStringLiteral("the database is not open"));
        return false;
    }
    // Takes SQLite's write lock at the start, so a wait for another process happens here, before
    // any row is written, and not halfway through the batch.
    if (!Execute(m_db, "BEGIN IMMEDIATE"))
        return Fail(m_db, QStringLiteral("cannot start a transaction"));

    // Any failure below rolls the whole batch back: its packages are stored entirely or not.
    const auto abandon = [this, &ids](const char* what) {
        Fail(m_db, QString::fromUtf8(what));
        Execute(m_db, "ROLLBACK");
        ids.clear();
        // m_usage outlives this call. Counts added for packages that are now rolled back would
        // otherwise be written with the next batch.
        if (m_usage)
            m_usage->Clear();
        return false;
    };

    // Prepared once per connection.
    const auto prepare = [this](std::unique_ptr<Statement>& statement, const char* sql) {
        if (!statement)
            statement = std::make_unique<Statement>(m_db, sql);
        // A statement that could not be prepared is dropped, so the next call tries again instead
        // of finding a broken one.
        if (!statement->Prepared())
            statement.reset();
        return statement != nullptr;
    };
    if (!prepare(m_insertPackage, PackageInsertSql()) || !prepare(m_insertEvent, EventInsertSql())
        // A package's count is of the events it brought that were not stored before.
        || !prepare(m_countEvents, "UPDATE packages SET event_count = ?2 WHERE id = ?1"))
        return abandon("cannot store the packages");
    Statement& insertPackage = *m_insertPackage;
    Statement& insertEvent = *m_insertEvent;
    Statement& countEvents = *m_countEvents;

    // The usage views' aggregates of the events this write stores, written with them: each
    // package's rows as counted ahead, merged, one statement per row of the batch.
    if (!m_usage)
        m_usage = std::make_unique<SqliteUsage>(m_db);
    std::vector<char> stored; // per event of a package: whether this write stored it
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const PackageReceipt& receipt = *batch[i].receipt;
        const Package& package = *batch[i].package;
        insertPackage.Reset();
        insertPackage.Bind(1, receipt.receivedAt);
        insertPackage.Bind(2, receipt.productKey);
        insertPackage.Bind(3, receipt.productVersion);
        insertPackage.Bind(4, receipt.tracker);
        insertPackage.Bind(5, package.tracker);
        insertPackage.Bind(6, receipt.curTimeLocal);
        insertPackage.Bind(7, receipt.bodyBytes);
        insertPackage.Bind(8, package.documentsBytes);
        // The number the package brought; lowered after the loop if some of its events were stored
        // before.
        insertPackage.Bind(9, static_cast<qint64>(package.events.size()));
        if (!insertPackage.Run())
            return abandon("cannot store the package");
        // Read at once, because each event inserted below changes the connection's last row id.
        const qint64 packageId = sqlite3_last_insert_rowid(m_db);
        ids.push_back(packageId);

        const std::vector<EventRow>& events = rows[i]->events;
        // Sized and zeroed anew for each package; the memory is reused.
        stored.assign(events.size(), 0);
        qint64 storedCount = 0;
        for (std::size_t e = 0; e < events.size(); ++e) {
            const EventRow& event = events[e];
            insertEvent.Reset();
            insertEvent.Bind(1, packageId);
            insertEvent.Bind(2, static_cast<qint64>(e));
            insertEvent.BindStatic(3, event.name);
            insertEvent.BindStatic(4, event.dateTime);
            insertEvent.BindStatic(5, event.params);
            insertEvent.BindStatic(6, event.id);
            if (!insertEvent.Run())
                return abandon("cannot store an event");
            // None when its id was stored before, by an earlier write or this one.
            stored[e] = static_cast<char>(sqlite3_changes(m_db));
            // The change count is 1 for an inserted event and 0 for one skipped by the conflict
            // clause, so the sum is the number of new events.
            storedCount += stored[e];
        }
        // The usual case, and also that of a package without events, where both are 0. The counts
        // made ahead then hold, and event_count is already right.
        if (storedCount == static_cast<qint64>(events.size())) {
            m_usage->Add(receipt.productKey, receipt.productVersion, rows[i]->usage);
            continue;
        }
        // Some were sent before: the package counts again without them.
        UsageCounts own;
        // Counts from the package again, guided by the marks in stored. If 2 of 5 events were
        // stored before, the usage views gain 3 and event_count goes from 5 to 3; a package sent
        // twice thus adds nothing the second time.
        own.AddPackage(receipt.receivedAt, package.events, &stored);
        m_usage->Add(receipt.productKey, receipt.productVersion, own);
        countEvents.Reset();
        if (!countEvents.Bind(1, packageId) || !countEvents.Bind(2, storedCount) || !countEvents.Run())
            return abandon("cannot count the package's events");
    }

    // Inside the transaction, so the aggregates and the events they count become visible together.
    if (!m_usage->Write())
        return abandon("cannot count the events for the usage views");
    if (!Execute(m_db, "COMMIT"))
        return abandon("cannot commit the packages");
    return true;
}

bool EventStore::StoreSettingsRequest(const SettingsRequestRecord& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db) {
        SetError(QStringLiteral("the database is not open"));
        return false;
    }
    // A single INSERT is a transaction of its own in SQLite, so there is no BEGIN here. The
    // statement is ended before the lock is released, as it was declared after it.
    Statement insert(m_db,
                     "INSERT INTO settings_requests (received_at, product_key, product_version, tracker, error_code)"
                     " VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert.Prepared())
        return Fail(m_db, QStringLiteral("cannot store the settings request"));
    insert.Bind(1, request.receivedAt);
    insert.Bind(2, request.productKey);
    insert.Bind(3, request.productVersion);
    insert.Bind(4, request.tracker);
    insert.Bind(5, static_cast<qint64>(request.errorCode));
    if (!insert.Run())
        return Fail(m_db, QStringLiteral("cannot store the settings request"));
    return true;
}

// Adds to the stored figures, so the caller passes what has come in since the last successful call
// and not running totals. On failure nothing is added, and the same counts can be passed again.
bool EventStore::StoreRefusals(const std::vector<RefusedKeyCount>& counts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db) {
        SetError(QStringLiteral("the database is not open"));
        return false;
    }
    if (!Execute(m_db, "BEGIN IMMEDIATE"))
        return Fail(m_db, QStringLiteral("cannot count the refused requests"));
    bool ok = true;
    {
        // A key stored with 3 settings requests and given 2 more ends at 5. The later of the two
        // times stays, compared as text, so counts arriving out of order do not set it back. The
        // block ends the statement before the COMMIT.
        Statement add(m_db,
                      "INSERT INTO refused_keys (product_key, other_keys, settings_requests, packages, last_refused)"
                      " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (product_key, other_keys) DO UPDATE SET"
                      " settings_requests = settings_requests + excluded.settings_requests,"
                      " packages = packages + excluded.packages,"
                      " last_refused = max(last_refused, excluded.last_refused)");
        ok = add.Prepared();
        for (std::size_t i = 0; ok && i < counts.size(); ++i) {
            const RefusedKeyCount& count = counts[i];
            add.Reset();
            // The flag is brought to exactly 0 or 1 because it is part of the primary key: the
            // shared row has to be found again each time, apart from a single key with the same
            // text.
            ok = add.Bind(1, count.productKey) && add.Bind(2, qint64(count.otherKeys ? 1 : 0))
                 && add.Bind(3, count.settingsRequests) && add.Bind(4, count.packages)
                 && add.Bind(5, count.lastRefused) && add.Run();
        }
    }
    if (!ok || !Execute(m_db, "COMMIT")) {
        Fail(m_db, QStringLiteral("cannot count the refused requests"));
        Execute(m_db, "ROLLBACK");
        return false;
    }
    return true;
}

// Runs the callback inside one transaction and turns its false into the error text. Reads take
// turns on m_readMutex, since a connection has only one transaction at a time; a callback must
// therefore not call another Read method.
bool EventStore::Read(const QString& what, const std::function<bool(sqlite3*)>& read)
{
    std::lock_guard<std::mutex> readLock(m_readMutex);
    // Without a connection of their own (the report's), the reads take the writer's.
    std::unique_lock<std::mutex> writeLock(m_mutex, std::defer_lock);
    // With a reader the writer's mutex stays free, so packages can be committed during a long
    // query. m_reader itself changes only in Open and Close, which hold m_readMutex too.
    if (!m_reader)
        writeLock.lock();
    sqlite3* const db = m_reader ? m_reader : m_db;
    if (!db) {
        SetError(QStringLiteral("the database is not open"));
        return false;
    }
    // One read transaction, so the figures of a read agree with each other while the server
    // writes.
    if (!Execute(db, "BEGIN"))
        return Fail(db, what);
    // A plain BEGIN takes no snapshot yet. The callback's first SELECT does, and the queries after
    // it see that same state.
    const bool ok = read(db);
    if (!ok)
        Fail(db, what);
    else if (m_readHook)
        m_readHook();
    // Also after a failure: nothing was changed, and a transaction left open would make the next
    // BEGIN fail and hold on to the old snapshot.
    Execute(db, "COMMIT");
    return ok;
}

bool EventStore::ReadRefusals(std::vector<RefusedKeyCount>& counts)
{
    counts.clear();
    return Read(QStringLiteral("cannot read the refused requests"), [&](sqlite3* db) {
        // A database no collector has served since refusals were counted has no such table.
        {
            Statement exists(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'refused_keys'");
            if (!exists.Prepared() || exists.Step() != SQLITE_ROW)
                return false;
            // A missing table means no refusals were recorded: the read succeeds with an empty
            // list.
            if (exists.Int(0) == 0)
                return true;
        }
        // The most refused come first, by requests and packages together. At equal sums the keys
        // counted one by one precede the shared row, as 0 sorts before 1.
        Statement query(db,
                        "SELECT product_key, other_keys, settings_requests, packages, last_refused FROM refused_keys"
                        " ORDER BY settings_requests + packages DESC, other_keys, product_key");
        if (!query.Prepared())
            return false;
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW)
            counts.push_back(
                RefusedKeyCount{query.Text(0), query.Int(1) != 0, query.Int(2), query.Int(3), query.Text(4)});
        // Only SQLITE_DONE means that the list is complete. A read that breaks off returns false
        // and may leave some rows in the output, so callers should use it only after true. The
        // other list reads here end the same way.
        return rc == SQLITE_DONE;
    });
}

bool EventStore::ReadTotals(StoreTotals& totals, const EventFilter& filter)
{
    totals = StoreTotals();
    return Read(QStringLiteral("cannot read the totals"), [&](sqlite3* db) {
        // MIN, MAX and SUM give NULL when no package matches; COALESCE turns that into empty texts
        // and zeros. Events are summed from event_count, which StorePackages keeps to the events
        // stored, so the larger events table is not read for it.
        Statement packages(db,
                           ("SELECT COUNT(*), COALESCE(SUM(body_bytes), 0), COALESCE(MIN(received_at), ''),"
                            " COALESCE(MAX(received_at), ''), COALESCE(SUM(event_count), 0) FROM packages p WHERE"
                            + FilterClause())
                               .c_str());
        if (!packages.Prepared() || !packages.Bind(filter) || packages.Step() != SQLITE_ROW)
            return false;
        totals.packages = packages.Int(0);
        totals.bodyBytes = packages.Int(1);
        totals.firstReceived = packages.Text(2);
        totals.lastReceived = packages.Text(3);
        totals.events = packages.Int(4);
        // The span of the senders' own times, apart from the time of reception above. It needs the
        // join because the filter's columns belong to the package, and it orders the times as
        // text.
        Statement times(db,
                        ("SELECT COALESCE(MIN(e.date_time), ''), COALESCE(MAX(e.date_time), '') FROM events e"
                         " JOIN packages p ON p.id = e.package_id WHERE e.date_time IS NOT NULL AND"
                         + FilterClause())
                            .c_str());
        if (!times.Prepared() || !times.Bind(filter) || times.Step() != SQLITE_ROW)
            return false;
        totals.firstEventTime = times.Text(0);
        totals.lastEventTime = times.Text(1);
        Statement settings(db, ("SELECT COUNT(*) FROM settings_requests p WHERE" + FilterClause()).c_str());
        if (!settings.Prepared() || !settings.Bind(filter) || settings.Step() != SQLITE_ROW)
            return false;
        totals.settingsRequests = settings.Int(0);
        return true;
    });
}

bool EventStore::ReadCountsByName(std::vector<NameCount>& counts, const EventFilter& filter)
{
    counts.clear();
    return Read(QStringLiteral("cannot count the events"), [&](sqlite3* db) {
        // Equal counts are ordered by name, so the same data gives the same list each time.
        Statement query(db,
                        ("SELECT e.name, COUNT(*) FROM events e JOIN packages p ON p.id = e.package_id WHERE"
                         + FilterClause() + " GROUP BY e.name ORDER BY COUNT(*) DESC, e.name")
                            .c_str());
        if (!query.Prepared() || !query.Bind(filter))
            return false;
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW)
            counts.push_back(NameCount{query.Text(0), query.Int(1)});
        return rc == SQLITE_DONE;
    });
}

bool EventStore::ReadCountsByProduct(std::vector<ProductCount>& counts, const EventFilter& filter)
{
    counts.clear();
    return Read(QStringLiteral("cannot count the products"), [&](sqlite3* db) {
        // Grouped by key and version together, so a product has one row per version. The event
        // figure is the sum of event_count and needs no join.
        Statement query(db,
                        ("SELECT product_key, product_version, COUNT(*), SUM(event_count) FROM packages p WHERE"
                         + FilterClause() + " GROUP BY product_key, product_version ORDER BY product_key, product_version")
                            .c_str());
        if (!query.Prepared() || !query.Bind(filter))
            return false;
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW)
            counts.push_back(ProductCount{query.Text(0), query.Text(1), query.Int(2), query.Int(3)});
        return rc == SQLITE_DONE;
    });
}

bool EventStore::ReadSettingsCounts(std::vector<CodeCount>& counts, const EventFilter& filter)
{
    counts.clear();
    return Read(QStringLiteral("cannot count the settings requests"), [&](sqlite3* db) {
        Statement query(db,
                        ("SELECT error_code, COUNT(*) FROM settings_requests p WHERE" + FilterClause()
                         + " GROUP BY error_code ORDER BY error_code")
                            .c_str());
        if (!query.Prepared() || !query.Bind(filter))
            return false;
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW)
            counts.push_back(CodeCount{static_cast<int>(query.Int(0)), query.Int(1)});
        return rc == SQLITE_DONE;
    });
}

// Groups by the first characters of the time of reception, not by the events' own time. For a text
// such as 2024-03-05T14:20:00 a length of 7 gives months, 10 gives days and 13 gives hours.
// Periods without new events are absent from the result, so a caller that draws an even axis has
// to fill the gaps.
bool EventStore::ReadTimeline(int prefixLength, std::vector<TimeCount>& counts, const EventFilter& filter)
{
    counts.clear();
    return Read(QStringLiteral("cannot count the events over time"), [&](sqlite3* db) {
        Statement query(db,
                        ("SELECT substr(received_at, 1, ?5), SUM(event_count) FROM packages p WHERE" + FilterClause()
                         // Periods whose packages brought only events stored before count nothing.
                         + " GROUP BY 1 HAVING SUM(event_count) > 0 ORDER BY 1")
                            .c_str());
        if (!query.Prepared() || !query.Bind(filter) || !query.Bind(5, qint64(prefixLength)))
            return false;
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW)
            counts.push_back(TimeCount{query.Text(0), query.Int(1)});
        return rc == SQLITE_DONE;
    });
}

bool EventStore::ReadPackages(std::vector<StoredPackage>& packages)
{
    packages.clear();
    return Read(QStringLiteral("cannot read the packages"), [&](sqlite3* db) {
        // The columns from received_at to body_bytes stand in the order of PackageReceipt's
        // members, which are filled by position below. There is no filter: all packages are read
        // into memory.
        Statement query(db,
                        "SELECT id, received_at, product_key, product_version, tracker, cur_time_local, body_bytes,"
                        " package_tracker, documents_bytes, event_count FROM packages ORDER BY id");
        if (!query.Prepared())
            return false;
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW) {
            StoredPackage package;
            package.id = query.Int(0);
            package.receipt = PackageReceipt{query.Text(1), query.Text(2), query.Text(3),
                                             query.Text(4), query.Text(5), query.Int(6)};
            package.packageTracker = query.Text(7);
            package.documentsBytes = query.Int(8);
            package.eventCount = query.Int(9);
            packages.push_back(std::move(package));
        }
        return rc == SQLITE_DONE;
    });
}

// Gives the latest events, oldest first. The query takes the highest ids in descending order and
// the result is turned round at the end: of the ids 1 to 10 with a limit of 3 it reads 10, 9, 8
// and returns 8, 9, 10.
bool EventStore::ReadEvents(int latest, std::vector<StoredEvent>& events, const EventFilter& filter)
{
    events.clear();
    const bool ok = Read(QStringLiteral("cannot read the events"), [&](sqlite3* db) {
        Statement query(db,
                        ("SELECT e.id, e.package_id, p.received_at, p.product_key, p.product_version, e.name,"
                         " e.params FROM events e JOIN packages p ON p.id = e.package_id WHERE"
                         + FilterClause() + " ORDER BY e.id DESC LIMIT ?5")
                            .c_str());
        // SQLite takes a negative LIMIT as none, so 0 or less for latest returns all events that
        // match.
        if (!query.Prepared() || !query.Bind(filter) || !query.Bind(5, latest > 0 ? qint64(latest) : qint64(-1)))
            return false;
        int rc;
        while ((rc = query.Step()) == SQLITE_ROW) {
            StoredEvent event;
            event.id = query.Int(0);
            event.packageId = query.Int(1);
            event.receivedAt = query.Text(2);
            event.productKey = query.Text(3);
            event.productVersion = query.Text(4);
            event.name = query.Text(5);
            // Parsed before the next Step, which ends the life of the column's bytes.
            event.params = ParamsFromJson(query.Data(6), query.Bytes(6));
            events.push_back(std::move(event));
        }
        return rc == SQLITE_DONE;
    });
    // Rows from a read that broke off would look like a complete, shorter list.
    if (!ok)
        events.clear();
    std::reverse(events.begin(), events.end());
    return ok;
}

// This and the reads after it leave the query to SqliteUsage and add what Read provides:
// connection, transaction and error text. Their filter goes through UsageFacts::Days first, not
// through FilterClause as in the reads above.
bool EventStore::ReadUsers(UsageBucket bucket, std::vector<UserPeriod>& periods, const EventFilter& filter)
{
    periods.clear();
    return Read(QStringLiteral("cannot count the users"), [&](sqlite3* db) {
        return SqliteUsage::ReadUsers(db, bucket, UsageFacts::Days(filter), periods);
    });
}

bool EventStore::ReadAdoption(std::vector<VersionDay>& rows, const EventFilter& filter)
{
    rows.clear();
    return Read(QStringLiteral("cannot count the users by version"),
                     [&](sqlite3* db) { return SqliteUsage::ReadAdoption(db, UsageFacts::Days(filter), rows); });
}

bool EventStore::ReadExceptions(std::vector<ExceptionCount>& rows, const EventFilter& filter)
{
    rows.clear();
    return Read(QStringLiteral("cannot count the exceptions"),
                     [&](sqlite3* db) { return SqliteUsage::ReadExceptions(db, UsageFacts::Days(filter), rows); });
}

bool EventStore::ReadExceptionFree(std::vector<ExceptionFreeDay>& rows, const EventFilter& filter)
{
    rows.clear();
    return Read(QStringLiteral("cannot count the users without exceptions"),
                     [&](sqlite3* db) { return SqliteUsage::ReadExceptionFree(db, UsageFacts::Days(filter), rows); });
}

bool EventStore::ReadParameters(std::vector<NameParameters>& names, const EventFilter& filter)
{
    names.clear();
    return Read(QStringLiteral("cannot list the parameters"),
                     [&](sqlite3* db) { return SqliteUsage::ReadParameters(db, UsageFacts::Days(filter), names); });
}

// Only values is emptied beforehand. If the database is not open, events keeps what the caller had
// in it, so it counts only after true.
bool EventStore::ReadValues(const QString& name, const QString& param, std::vector<ValueCount>& values, qint64& events,
                            const EventFilter& filter)
{
    values.clear();
    return Read(QStringLiteral("cannot count the values"), [&](sqlite3* db) {
        return SqliteUsage::ReadValues(db, name, param, UsageFacts::Days(filter), values, events);
    });
}

bool EventStore::ReadRetention(int weeks, std::vector<RetentionCell>& cells, const EventFilter& filter)
{
    cells.clear();
    return Read(QStringLiteral("cannot count the retention"), [&](sqlite3* db) {
        return SqliteUsage::ReadRetention(db, weeks, UsageFacts::Days(filter), cells);
    });
}

} // namespace Norvex::Collector
