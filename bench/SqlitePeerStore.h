#pragma once

#include <QByteArray>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;

namespace Norvex::Bench {

// The store a peer library would pick: one row per event document in SQLite, a prepared
// insert in autocommit mode, WAL journal, synchronous=NORMAL.
class SqlitePeerStore
{
public:
    explicit SqlitePeerStore(const QString& path);
    ~SqlitePeerStore();
    SqlitePeerStore(const SqlitePeerStore&) = delete;
    SqlitePeerStore& operator=(const SqlitePeerStore&) = delete;

    bool IsOpen() const;
    bool Insert(const QByteArray& document);

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
};

} // namespace Norvex::Bench
