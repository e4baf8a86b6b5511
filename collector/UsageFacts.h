#pragma once

#include "collector/Package.h"
#include "collector/StatisticsStore.h"

#include <QDate>
#include <QString>

#include <utility>
#include <vector>

namespace Norvex::Collector {

// What the usage views need of one event, read the same way by every store: the day it
// happened, its user, whether it is an exception and what names it, and the values of its
// parameters. Stores keep these beside the raw rows as events arrive.
struct UsageFacts
{
    // The exception events' name (what TrackException is called with).
    static const QString ExceptionName;

    // `receivedAt` is the package's reception time, the day of an event whose DATE_TIME is
    // missing or no date.
    static UsageFacts Of(const QString& receivedAt, const PackageEvent& event);

    // The day of a "yyyy-MM-dd..." text; invalid when it starts with no such date.
    static QDate DayOf(const QString& text);
    // The days a filter's times select, as yyyy-MM-dd that compares with the days as text:
    // the day of `from` on, up to and without the day of `to` (with it when `to` is past its
    // midnight). Empty for no bound.
    static QString FirstDay(const QString& from);
    static QString EndDay(const QString& to);
    // The filter with its times as those days.
    static EventFilter Days(const EventFilter& filter);

    bool operator==(const UsageFacts& other) const
    {
        return name == other.name && day == other.day && huid == other.huid && isException == other.isException
               && exception == other.exception && values == other.values;
    }

    QString name;
    QString day;
    QString huid;       // empty when the event has no user
    bool isException = false;
    QString exception;  // what names the exception; empty for other events
    // The first value of each parameter by name, in document order, without the two that
    // have one value per event or per user.
    std::vector<std::pair<QString, QString>> values;
};

} // namespace Norvex::Collector
