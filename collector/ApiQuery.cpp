#include "collector/ApiQuery.h"

#include <QDateTime>

#include <set>

namespace Norvex::Collector {

namespace {

// A time the user gave; without a zone it is read as UTC, the dashboard's only zone.
QDateTime ParseTime(const std::string& text)
{
    QDateTime time = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.toUTC();
}

// The stored reception times have four-digit years; a time given with a zone can leave them
// (9999-12-31T23:30-01:00 is in the year 10000), and has no text to compare with them.
bool HasStoredForm(const QDateTime& utc)
{
    return utc.date().year() >= 1 && utc.date().year() <= 9999;
}

} // namespace

bool ApiQuery::Fail(const QString& error)
{
    m_error = error;
    return false;
}

bool ApiQuery::Parse(const std::string& path, const std::multimap<std::string, std::string>& query)
{
    std::set<std::string> allowed = {"key", "version", "from", "to"};
    if (path == "/api/timeline")
        allowed.insert("bucket");
    if (path == "/api/events")
        allowed.insert("limit");
    if (path == "/api/filters")
        allowed.clear();
    for (const auto& [name, value] : query) {
        if (!allowed.count(name))
            return Fail(QStringLiteral("unknown parameter \"%1\"").arg(QString::fromStdString(name)));
        if (query.count(name) > 1)
            return Fail(QStringLiteral("the parameter \"%1\" is given more than once").arg(QString::fromStdString(name)));
        if (name == "key") {
            m_filter.productKey = QString::fromStdString(value);
        } else if (name == "version") {
            m_filter.productVersion = QString::fromStdString(value);
        } else if (name == "from" || name == "to") {
            if (value.empty())
                continue;
            const QDateTime time = ParseTime(value);
            if (!time.isValid())
                return Fail(QStringLiteral("\"%1\" is not a time of the form 2024-05-01T12:00 (UTC)")
                                .arg(QString::fromStdString(name)));
            if (!HasStoredForm(time))
                return Fail(QStringLiteral("\"%1\" is outside the years 0001 to 9999 (UTC)")
                                .arg(QString::fromStdString(name)));
            // In the form of the stored reception times, which then compare as text.
            (name == "from" ? m_filter.from : m_filter.to) = time.toString(Qt::ISODateWithMs);
        } else if (name == "bucket") {
            if (value != "hour" && value != "day")
                return Fail(QStringLiteral("bucket is \"hour\" or \"day\""));
            m_bucket = value;
        } else if (name == "limit") {
            bool ok = false;
            const int limit = QString::fromStdString(value).toInt(&ok);
            if (!ok || limit < 1 || limit > MostLatestEvents)
                return Fail(QStringLiteral("limit takes a number from 1 to %1").arg(MostLatestEvents));
            m_latest = limit;
        }
    }
    if (!m_filter.from.isEmpty() && !m_filter.to.isEmpty() && m_filter.from >= m_filter.to)
        return Fail(QStringLiteral("\"from\" must be earlier than \"to\""));
    return true;
}

} // namespace Norvex::Collector
