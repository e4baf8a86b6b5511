#include "bench/SqlitePeerStore.h"

#include <QFile>

#include <sqlite3.h>

namespace Norvex::Bench {

SqlitePeerStore::SqlitePeerStore(const QString& path)
{
    if (sqlite3_open(QFile::encodeName(path).constData(), &m_db) != SQLITE_OK)
        return;
    const char* setup = "PRAGMA journal_mode=WAL;"
                        "PRAGMA synchronous=NORMAL;"
                        "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, document TEXT NOT NULL);";
    if (sqlite3_exec(m_db, setup, nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_prepare_v2(m_db, "INSERT INTO events(document) VALUES(?1)", -1, &m_insert, nullptr)
            != SQLITE_OK) {
        sqlite3_finalize(m_insert);
        m_insert = nullptr;
    }
}

SqlitePeerStore::~SqlitePeerStore()
{
    sqlite3_finalize(m_insert);
    sqlite3_close(m_db);
}

bool SqlitePeerStore::IsOpen() const
{
    return m_insert != nullptr;
}

bool SqlitePeerStore::Insert(const QByteArray& document)
{
    sqlite3_bind_text(m_insert, 1, document.constData(), document.size(), SQLITE_STATIC);
    const bool ok = sqlite3_step(m_insert) == SQLITE_DONE;
    sqlite3_reset(m_insert);
    return ok;
}

} // namespace Norvex::Bench
