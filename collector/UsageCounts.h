#pragma once

#include "collector/UsageFacts.h"

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Norvex::Collector {

// What events of one product version add to the usage views' daily aggregates, one entry per
// aggregate row: a package's, counted on the thread that received it, and a batch's, merged
// from its packages' in the write. A row's key is its texts in UTF-16, each behind its length,
// so that counting hashes and compares plain bytes and converts nothing; Fields() reads them
// back for binding.
class UsageCounts
{
public:
    using Key = std::u16string;

    struct DayCount
    {
        qint64 events = 0;
        qint64 exceptions = 0;
    };

    // The rows, by their key fields:
    // days: day, huid (empty for the events without a user)
    std::unordered_map<Key, DayCount> days;
    // exceptions: exception, day, huid
    std::unordered_map<Key, qint64> exceptions;
    // names: name, day
    std::unordered_map<Key, qint64> names;
    // values: name, param, value, day
    std::unordered_map<Key, qint64> values;

    // Counts `events` events of these facts.
    void Add(const UsageFacts& facts, qint64 events = 1);
    // Counts the events of a package that arrived at `receivedAt`; with `counted`, only those
    // whose entry in it is not 0.
    void AddPackage(const QString& receivedAt, const std::vector<PackageEvent>& events,
                    const std::vector<char>* counted = nullptr);
    // Adds every row of `other`.
    void Add(const UsageCounts& other);
    bool Empty() const { return days.empty(); }

    // The fields of a key, in the order they were put in; false when `key` holds fewer than
    // `count` of them.
    static bool Fields(const Key& key, std::u16string_view* fields, std::size_t count);
    // The key without its field `index` (itself when it has no such field).
    static Key WithoutField(const Key& key, std::size_t index);

private:
    // The key being made, kept to count without allocating once its rows exist.
    Key m_key;
};

} // namespace Norvex::Collector
