#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace Norvex::Collector {

// One table of the API, answered as JSON (an array of objects named by the columns) or as CSV
// (a head line of the column names, then a line per row).
class UsageTable
{
public:
    explicit UsageTable(QStringList columns);

    // The row's values in the order of the columns.
    void Add(QJsonArray row);

    QJsonArray Objects() const;
    // RFC 4180: fields with a comma, a quote or a line break quoted, quotes doubled, lines
    // ended by CR LF. A text that a spreadsheet would take for a formula (led by =, +, -, @,
    // a tab or a CR) is led by ' so it stays text.
    std::string Csv() const;

    // A share as the tables give it, to four places.
    static double Share(qint64 part, qint64 whole);

private:
    QStringList m_columns;
    std::vector<QJsonArray> m_rows;
};

} // namespace Norvex::Collector
