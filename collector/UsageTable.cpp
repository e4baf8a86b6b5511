/*
 * Collects rows of JSON values under a fixed list of column names and renders the same rows as an
 * array of objects or as CSV text. Both outputs keep the order in which rows were added and match
 * a value to its column by position alone, so a row must follow the column order. For CSV, the
 * head line and the rows go through one routine, which turns a value into a field according to its
 * JSON type.
 */
#include "collector/UsageTable.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <utility>

namespace Norvex::Collector {

namespace {

std::string CsvField(const QJsonValue& value)
{
    QString text;
    switch (value.type()) {
    case QJsonValue::String:
        text = value.toString();
        // Done before the quoting below, so the apostrophe lands inside the quotes: =A1,2 becomes
        // "'=A1,2". Numbers skip this, so -5 stays -5.
        if (!text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.front()))
            text.prepend(QLatin1Char('\''));
        break;
    case QJsonValue::Double:
        text = QString::number(value.toDouble(), 'g', 15);
        break;
    case QJsonValue::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Array:
        text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        break;
    case QJsonValue::Object:
        text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        break;
    // Null and undefined values give an empty field.
    default:
        break;
    }
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\n'))
        || text.contains(QLatin1Char('\r'))) {
        // The inner quotes are doubled before the outer pair is added, or the outer pair would be
        // doubled too.
        text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        text = QLatin1Char('"') + text + QLatin1Char('"');
    }
    return text.toStdString();
}

} // namespace

UsageTable::UsageTable(QStringList columns) : m_columns(std::move(columns)) {}

void UsageTable::Add(QJsonArray row)
{
    m_rows.push_back(std::move(row));
}

QJsonArray UsageTable::Objects() const
{
    QJsonArray objects;
    for (const QJsonArray& row : m_rows) {
        QJsonObject object;
        // The columns set the count: at() past a short row's end gives Undefined, which insert()
        // treats as no key.
        for (int i = 0; i < m_columns.size(); ++i)
            object.insert(m_columns[i], row.at(i));
        objects.append(object);
    }
    return objects;
}

std::string UsageTable::Csv() const
{
    std::string csv;
    const auto line = [&csv](const QJsonArray& fields) {
        for (int i = 0; i < fields.size(); ++i) {
            if (i > 0)
                csv += ',';
            csv += CsvField(fields.at(i));
        }
        csv += "\r\n";
    };
    line(QJsonArray::fromStringList(m_columns));
    for (const QJsonArray& row : m_rows)
        line(row);
    return csv;
}

double UsageTable::Share(qint64 part, qint64 whole)
{
    // 1 of 3 gives round(3333.33) / 10000 = 0.3333; an empty whole gives 0 instead of a division
    // by zero.
    return whole > 0 ? std::round(10000.0 * static_cast<double>(part) / static_cast<double>(whole)) / 10000.0 : 0.0;
}

} // namespace Norvex::Collector
