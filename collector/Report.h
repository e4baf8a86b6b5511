#pragma once

#include "collector/StatisticsStore.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace Norvex::Collector {

// What a collector database holds, for people (a table) or for tools (JSON).
class Report
{
public:
    // Reads everything the report shows, with the `latestEvents` most recent events (none for
    // 0); false with Error() set when the store fails.
    bool Load(StatisticsStore& store, int latestEvents);
    const QString& Error() const { return m_error; }

    std::string Text() const;
    QByteArray Json() const;

private:
    StoreTotals m_totals;
    std::vector<NameCount> m_byName;
    std::vector<ProductCount> m_byProduct;
    std::vector<CodeCount> m_settings;
    std::vector<RefusedKeyCount> m_refusals;
    std::vector<StoredEvent> m_latest;
    QString m_error;
};

} // namespace Norvex::Collector
