/*
 * Carries one SQLite statement from preparing to finalising. A failed prepare is kept in m_rc and
 * not thrown, so callers ask Prepared before they bind. Bind has SQLite copy the text, while
 * BindStatic only lends it the caller's bytes.
 */
#include "collector/SqliteStatement.h"

namespace Norvex::Collector {

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql)
{
    m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
}

SqliteStatement::~SqliteStatement()
{
    // SQLite accepts the null pointer that a failed prepare leaves.
    sqlite3_finalize(m_stmt);
}

bool SqliteStatement::Execute(sqlite3* db, const char* sql)
{
    SqliteStatement statement(db, sql);
    if (!statement.Prepared())
        return false;
    int rc;
    // Rows are read and dropped; only reaching the end counts as success.
    while ((rc = statement.Step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
}

bool SqliteStatement::Bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The UTF-8 array is gone on return, so SQLite must copy it.
    return sqlite3_bind_text(m_stmt, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SqliteStatement::Bind(int index, const std::string& text)
{
    return sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SqliteStatement::BindStatic(int index, const QByteArray& utf8)
{
    return utf8.isNull() ? BindNull(index)
                         : sqlite3_bind_text(m_stmt, index, utf8.constData(), utf8.size(), SQLITE_STATIC) == SQLITE_OK;
}

bool SqliteStatement::BindStatic(int index, const std::string& utf8)
{
    return sqlite3_bind_text(m_stmt, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_STATIC) == SQLITE_OK;
}

QString SqliteStatement::Text(int column) const
{
    // Fetched before Bytes, so the length is that of the UTF-8 text. A NULL column gives a null
    // string.
    const char* data = Data(column);
    return data ? QString::fromUtf8(data, Bytes(column)) : QString();
}

} // namespace Norvex::Collector
