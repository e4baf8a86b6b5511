#include "collector/UsageFacts.h"

#include <QDate>
#include <QSet>

#include <algorithm>
#include <iterator>

namespace Norvex::Collector {

namespace {

const QString DateTimeParam = QStringLiteral("DATE_TIME");
const QString HuidParam = QStringLiteral("HUID");

// The parameters the tracker stamps on every event, and the two every Initialize adds: none
// of them tells one exception from another.
bool IsStamped(const QString& name)
{
    static const QString stamped[] = {HuidParam,
                                      QStringLiteral("PRODUCT_NAME"),
                                      QStringLiteral("MODULE_NAME"),
                                      QStringLiteral("PRODUCT_VERSION"),
                                      DateTimeParam,
                                      QStringLiteral("PREVIOUS_EVENT"),
                                      QStringLiteral("BUILD_NAME"),
                                      QStringLiteral("PARTNER")};
    return std::find(std::begin(stamped), std::end(stamped), name) != std::end(stamped);
}

// Read and written by hand: Qt's format parser and formatter take a process-wide lock (its
// calendar registry), and every event of every package passes here on the receiving threads.
QDate ReadDay(const QString& text)
{
    if (text.size() < 10 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-'))
        return QDate();
    const auto number = [&text](int from, int length, int& value) {
        value = 0;
        for (int i = from; i < from + length; ++i) {
            const QChar c = text.at(i);
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            value = value * 10 + (c.unicode() - '0');
        }
        return true;
    };
    int year = 0;
    int month = 0;
    int day = 0;
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day))
        return QDate();
    return QDate(year, month, day);
}

QString DayText(const QDate& day)
{
    int year = 0;
    int month = 0;
    int dayOfMonth = 0;
    day.getDate(&year, &month, &dayOfMonth);
    if (year < 0 || year > 9999)
        return QString::asprintf("%04d-%02d-%02d", year, month, dayOfMonth);
    QString text(10, QLatin1Char('-'));
    const auto digits = [&text](int at, int length, int value) {
        for (int i = at + length - 1; i >= at; --i, value /= 10)
            text[i] = QLatin1Char(static_cast<char>('0' + value % 10));
    };
    digits(0, 4, year);
    digits(5, 2, month);
    digits(8, 2, dayOfMonth);
    return text;
}

// The days both stores can hold: ClickHouse's dates run from 1970 to 2105, and a clock that
// far off says nothing of when the event happened.
QDate EventDayOf(const QString& text)
{
    const QDate day = ReadDay(text);
    return day.isValid() && day.year() >= 1970 && day.year() <= 2105 ? day : QDate();
}

} // namespace

const QString UsageFacts::ExceptionName = QStringLiteral("AppException");

UsageFacts UsageFacts::Of(const QString& receivedAt, const PackageEvent& event)
{
    UsageFacts facts;
    facts.values.reserve(event.params.size());
    facts.name = event.name;
    facts.isException = event.name == ExceptionName;
    QDate day;
    bool dated = false;
    bool identified = false;
    // A parameter counts at its first value. The dozen of a typical event are looked up one by
    // one; past that a set of the names keeps an event of thousands from costing their square.
    constexpr std::size_t LinearLookLimit = 16;
    QSet<QString> names;
    for (const PackageParam& param : event.params) {
        bool seen;
        if (facts.values.size() < LinearLookLimit) {
            seen = std::any_of(facts.values.begin(), facts.values.end(),
                               [&param](const auto& value) { return value.first == param.name; });
        } else {
            if (names.isEmpty()) {
                for (const auto& value : facts.values)
                    names.insert(value.first);
            }
            seen = names.contains(param.name);
        }
        if (param.name == DateTimeParam) {
            if (!dated)
                day = EventDayOf(param.value);
            dated = true;
            continue;
        }
        if (param.name == HuidParam) {
            if (!identified)
                facts.huid = param.value;
            identified = true;
            continue;
        }
        if (seen)
            continue;
        facts.values.emplace_back(param.name, param.value);
        if (!names.isEmpty())
            names.insert(param.name);
        if (facts.isException && !IsStamped(param.name)) {
            if (!facts.exception.isEmpty())
                facts.exception += QStringLiteral("; ");
            facts.exception += param.name + QLatin1Char('=') + param.value;
        }
    }
    if (!day.isValid())
        day = EventDayOf(receivedAt);
    facts.day = day.isValid() ? DayText(day) : QStringLiteral("1970-01-01");
    return facts;
}

QDate UsageFacts::DayOf(const QString& text)
{
    return ReadDay(text);
}

QString UsageFacts::FirstDay(const QString& from)
{
    const QDate day = DayOf(from);
    return day.isValid() ? DayText(day) : QString();
}

QString UsageFacts::EndDay(const QString& to)
{
    QDate day = DayOf(to);
    if (!day.isValid())
        return QString();
    // Past midnight the day of `to` has some of the range in it.
    const QString time = to.mid(10);
    if (!time.isEmpty() && time != QLatin1String("T00:00:00.000Z") && time != QLatin1String("T00:00:00Z"))
        day = day.addDays(1);
    // Nothing is stored after the year 9999, so no bound is the same bound.
    return day.year() <= 9999 ? DayText(day) : QString();
}

EventFilter UsageFacts::Days(const EventFilter& filter)
{
    EventFilter days = filter;
    days.from = FirstDay(filter.from);
    days.to = EndDay(filter.to);
    return days;
}

} // namespace Norvex::Collector
