#pragma once

#include "collector/Package.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace Norvex::Collector {

// The rows one set of events adds to the ClickHouse table "usage_counts", summed in the
// collector: per user and day the events and exceptions, per user the first day, per name,
// per parameter value and per exception the events, and for every event a claim that says it
// is counted. The claim is what keeps an event sent again out of the sums: whoever adds
// events leaves out those whose claim is stored already (see ClickHouseStore). Rows of the
// same key from several writes are summed by the table's merges.
class ClickHouseTally
{
public:
    enum Kind : quint8
    {
        Days = 1,       // product_key, product_version, day, huid: events, exceptions
        FirstDays = 2,  // product_key, product_version, huid: first (the earliest day)
        Names = 3,      // name, product_key, product_version, day: events
        Values = 4,     // name, param, value, product_key, product_version, day: events
        Exceptions = 5, // value (the exception), product_key, product_version, day, huid: events
        Claims = 6,     // day (of the event's own DATE_TIME, or 1970-01-01), huid, event_id
    };

    // An event's claim. Its day and user come from the event's own text, never from its
    // arrival, so every copy of an event has the same claim, and a look-up by day and user
    // reads only that user's claims of that day.
    struct Claim
    {
        quint16 day = 0; // days since 1970-01-01
        QByteArray huid;
        std::string id; // PackedId() or PlaceId()
        bool sent = false; // the sender's id: the event may come again
    };

    // The sender's id (hexadecimal digits) in half the bytes: its digit count, then two digits
    // a byte. Another text, which no sender gives, is kept as it is behind a mark of its own.
    static std::string PackedId(const QString& id);
    static QByteArray IdText(const std::string& packed);
    // The id of an event without the sender's: its package and place, which no other event has.
    static std::string PlaceId(quint64 packageId, quint32 position);
    static Claim ClaimOf(const PackageEvent& event, quint64 packageId, quint32 position);

    ClickHouseTally() = default;
    // It points into its own sums: moved, never copied.
    ClickHouseTally(const ClickHouseTally&) = delete;
    ClickHouseTally& operator=(const ClickHouseTally&) = delete;
    ClickHouseTally(ClickHouseTally&&) = default;
    ClickHouseTally& operator=(ClickHouseTally&&) = default;

    // Adds one event that is not yet counted; `receivedAt` is its package's arrival, the day
    // of an event without a date.
    void Add(const QString& receivedAt, const QString& productKey, const QString& productVersion,
             const PackageEvent& event, const Claim& claim);
    bool Empty() const { return m_claims.empty(); }
    // The rows in RowBinary, in the columns of ClickHouseUsage::InsertStatement(); all of them
    // go to the shard `shardKey` picks, so a write's claims and sums are stored together.
    std::string Rows(quint64 shardKey) const;

private:
    using Product = std::pair<QString, QString>;
    // The sums of one product and version: the events of a package all have the same, so
    // its keys are not compared again for every event.
    struct Sums
    {
        std::map<std::pair<quint16, QString>, std::pair<quint64, quint64>> days;
        std::map<QString, quint16> firstDays;
        std::map<std::pair<quint16, QString>, quint64> names;
        std::map<std::tuple<quint16, QString, QString, QString>, quint64> values;
        std::map<std::tuple<quint16, QString, QString>, quint64> exceptions;
    };
    std::map<Product, Sums> m_products;
    std::pair<const Product, Sums>* m_last = nullptr; // the product of the latest Add()
    std::vector<Claim> m_claims;
};

} // namespace Norvex::Collector
