#pragma once

#include "collector/StatisticsStore.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

#include <sqlite3.h>

namespace Norvex::Collector {

// A prepared SQLite statement that finalises itself. Every statement is a constant text;
// values only ever travel as bound parameters.
class SqliteStatement
{
public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Runs a statement that takes no values to its end.
    static bool Execute(sqlite3* db, const char* sql);

    bool Prepared() const { return m_rc == SQLITE_OK && m_stmt; }

    bool Bind(int index, const QString& text);
    bool Bind(int index, const std::string& text);
    bool Bind(int index, const QString* text) { return text ? Bind(index, *text) : BindNull(index); }
    bool Bind(int index, qint64 value) { return sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK; }
    bool Bind(int index, const std::optional<QString>& text) { return text ? Bind(index, *text) : BindNull(index); }
    bool BindNull(int index) { return sqlite3_bind_null(m_stmt, index) == SQLITE_OK; }
    // Texts that outlive the statement's step; a null array binds NULL.
    bool BindStatic(int index, const QByteArray& utf8);
    bool BindStatic(int index, const std::string& utf8);
    // The parameters ?1 to ?4 of a filter: key, version, from and to.
    bool Bind(const EventFilter& filter)
    {
        return Bind(1, filter.productKey) && Bind(2, filter.productVersion) && Bind(3, filter.from)
               && Bind(4, filter.to);
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(m_stmt); }
    bool Run() { return Step() == SQLITE_DONE; }
    void Reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    qint64 Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    const char* Data(int column) const { return reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column)); }
    int Bytes(int column) const { return sqlite3_column_bytes(m_stmt, column); }
    QString Text(int column) const;

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
};

} // namespace Norvex::Collector
