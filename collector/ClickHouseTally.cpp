/*
 * Turns package events into rows for the usage table by summing them in memory first. ClaimOf()
 * derives an event's identity, Add() folds the event into the ordered maps of its product and
 * version and keeps the claim, and Rows() serializes everything gathered so far. Add() does not
 * look for duplicates, so the caller has to drop known claims before calling it. Rows() changes
 * nothing, so a second call with the same shard key gives the same bytes.
 */
#include "collector/ClickHouseTally.h"

#include "collector/RowBinary.h"
#include "collector/UsageFacts.h"

#include <QDate>

#include <algorithm>

namespace Norvex::Collector {

namespace {

// A packed id starts with its digit count (1 to 64); these marks start the others.
constexpr char PlaceMark = '\xfe';
constexpr char TextMark = '\xff';

// Upper-case digits are refused on purpose of the round trip: IdText() writes lower case, so an id
// such as "AB" must take PackedId()'s text path to come back unchanged.
int Digit(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    return -1;
}

qint64 Epoch()
{
    static const qint64 epoch = QDate(1970, 1, 1).toJulianDay();
    return epoch;
}

// Days since 1970-01-01 of a yyyy-MM-dd... text, or -1 outside what ClickHouse's Date holds.
int DaysOf(const QString& text)
{
    const QDate day = UsageFacts::DayOf(text);
    const qint64 days = day.isValid() ? day.toJulianDay() - Epoch() : -1;
    // The result fits a quint16: 1970-01-02 gives 1 and 65534 is the last day accepted. Callers
    // turn the -1 into day 0 before they store it.
    return days >= 0 && days < 65535 ? static_cast<int>(days) : -1;
}

// RowBinary carries no column names, so the order and widths here must match the column list of
// ClickHouseUsage::InsertStatement(). AppendStates() has to follow each call to complete the row.
void AppendKey(std::string& out, ClickHouseTally::Kind kind, const QString& name, const QString& param,
               const QString& value, const std::pair<QString, QString>& product, quint16 day, const QByteArray& huid,
               const std::string& eventId, quint64 shardKey)
{
    RowBinary::AppendInteger(out, static_cast<quint8>(kind));
    RowBinary::AppendText(out, name);
    RowBinary::AppendText(out, param);
    RowBinary::AppendText(out, value);
    RowBinary::AppendText(out, product.first);
    RowBinary::AppendText(out, product.second);
    RowBinary::AppendInteger(out, day);
    RowBinary::AppendText(out, huid);
    // The id is binary and may hold zero bytes, so its size is passed along; the QByteArray only
    // borrows the string's memory for this call.
    RowBinary::AppendText(out, QByteArray::fromRawData(eventId.data(), static_cast<int>(eventId.size())));
    RowBinary::AppendInteger(out, shardKey);
}

// The aggregate states: events and exceptions (sum of UInt64), the first day (min of Date).
void AppendStates(std::string& out, quint64 events, quint64 exceptions, int firstDay = -1)
{
    RowBinary::AppendInteger(out, events);
    RowBinary::AppendInteger(out, exceptions);
    RowBinary::AppendMinDateState(out, firstDay);
}

} // namespace

std::string ClickHouseTally::PackedId(const QString& id)
{
    // An empty id counts as text and packs to the mark alone, which keeps a digit count of 0 out
    // of the packed form.
    const bool hex = !id.isEmpty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](QChar c) { return Digit(c) >= 0; });
    if (!hex)
        return TextMark + id.toStdString();
    std::string packed(1, static_cast<char>(id.size()));
    for (int i = 0; i < id.size(); i += 2) {
        const int high = Digit(id.at(i));
        // An odd last digit is padded with 0, and the leading count tells the padding from a real
        // digit: "abc" packs to 03 ab c0, "abc0" to 04 ab c0. IdText() cuts the first back to
        // three digits.
        const int low = i + 1 < id.size() ? Digit(id.at(i + 1)) : 0;
        packed += static_cast<char>((high << 4) | low);
    }
    return packed;
}

QByteArray ClickHouseTally::IdText(const std::string& packed)
{
    // For an id from PlaceId() this returns the raw integer bytes behind the mark, not readable
    // digits.
    if (packed.empty() || packed[0] == TextMark || packed[0] == PlaceMark)
        return QByteArray::fromStdString(packed.empty() ? packed : packed.substr(1));
    const auto digits = static_cast<unsigned char>(packed[0]);
    return QByteArray::fromStdString(packed.substr(1)).toHex().left(digits);
}

std::string ClickHouseTally::PlaceId(quint64 packageId, quint32 position)
{
    std::string id(1, PlaceMark);
    RowBinary::AppendInteger(id, packageId);
    RowBinary::AppendInteger(id, position);
    return id;
}

ClickHouseTally::Claim ClickHouseTally::ClaimOf(const PackageEvent& event, quint64 packageId, quint32 position)
{
    Claim claim;
    bool dated = false;
    bool identified = false;
    // The first parameter of each name decides, even when its value is empty or no valid date;
    // later ones of that name are ignored. An unusable date gives day 0.
    for (const PackageParam& param : event.params) {
        if (!dated && param.name == QLatin1String("DATE_TIME")) {
            claim.day = static_cast<quint16>(std::max(0, DaysOf(param.value)));
            dated = true;
        } else if (!identified && param.name == QLatin1String("HUID")) {
            claim.huid = param.value.toUtf8();
            identified = true;
        }
    }
    claim.sent = !event.id.isEmpty();
    claim.id = claim.sent ? PackedId(event.id) : PlaceId(packageId, position);
    return claim;
}

void ClickHouseTally::Add(const QString& receivedAt, const QString& productKey, const QString& productVersion,
                          const PackageEvent& event, const Claim& claim)
{
    const UsageFacts facts = UsageFacts::Of(receivedAt, event);
    // Map nodes stay where they are when others are inserted, so the pointer remains valid across
    // calls. try_emplace keeps the sums of a product that returns after another one.
    if (!m_last || m_last->first.first != productKey || m_last->first.second != productVersion)
        m_last = &*m_products.try_emplace(Product{productKey, productVersion}).first;
    Sums& sums = m_last->second;
    const auto day = static_cast<quint16>(std::max(0, DaysOf(facts.day)));
    auto& days = sums.days[{day, facts.huid}];
    ++days.first;
    days.second += facts.isException ? 1 : 0;
    if (!facts.huid.isEmpty()) {
        // emplace leaves a stored day alone, and the min then lowers it if needed: days 20, 18, 19
        // for one user end as 18.
        const auto first = sums.firstDays.emplace(facts.huid, day).first;
        first->second = std::min(first->second, day);
    }
    ++sums.names[{day, facts.name}];
    // An event adds one per parameter value, so these sums can exceed the number of events.
    for (const auto& [param, value] : facts.values)
        ++sums.values[{day, facts.name, param, value}];
    if (facts.isException)
        ++sums.exceptions[{day, facts.exception, facts.huid}];
    m_claims.push_back(claim);
}

std::string ClickHouseTally::Rows(quint64 shardKey) const
{
    const QString none;
    const Product noProduct;
    const std::string noId;
    std::string out;
    std::size_t values = 0;
    for (const auto& [product, sums] : m_products)
        values += sums.values.size();
    // A rough estimate to save reallocations, not a limit: 1000 claims and 500 values reserve
    // 120000 bytes, and the string grows if the rows need more.
    out.reserve(m_claims.size() * 80 + values * 80);
    for (const auto& [product, sums] : m_products) {
        for (const auto& [key, counts] : sums.days) {
            AppendKey(out, Days, none, none, none, product, key.first, key.second.toUtf8(), noId, shardKey);
            AppendStates(out, counts.first, counts.second);
        }
        for (const auto& [huid, day] : sums.firstDays) {
            // The day column stays 0 and the real day goes into the min state. With the day in the
            // key, a user's rows from different writes would not merge into one.
            AppendKey(out, FirstDays, none, none, none, product, 0, huid.toUtf8(), noId, shardKey);
            AppendStates(out, 0, 0, day);
        }
        for (const auto& [key, events] : sums.names) {
            AppendKey(out, Names, key.second, none, none, product, key.first, QByteArray(), noId, shardKey);
            AppendStates(out, events, 0);
        }
        for (const auto& [key, events] : sums.values) {
            const auto& [day, name, param, value] = key;
            AppendKey(out, Values, name, param, value, product, day, QByteArray(), noId, shardKey);
            AppendStates(out, events, 0);
        }
        for (const auto& [key, events] : sums.exceptions) {
            const auto& [day, exception, huid] = key;
            // The exception's text goes into the value column and its count into events; the
            // exceptions state is filled only by the Days rows.
            AppendKey(out, Exceptions, none, none, exception, product, day, huid.toUtf8(), noId, shardKey);
            AppendStates(out, events, 0);
        }
    }
    for (const Claim& claim : m_claims) {
        // Product and version stay empty because a claim is matched by day, user and id alone.
        AppendKey(out, Claims, none, none, none, noProduct, claim.day, claim.huid, claim.id, shardKey);
        AppendStates(out, 1, 0);
    }
    return out;
}

} // namespace Norvex::Collector
