#include "collector/UsageCounts.h"

#include <cstdint>

namespace Norvex::Collector {

namespace {

void Put(UsageCounts::Key& key, const QString& field)
{
    const auto size = static_cast<std::uint32_t>(field.size());
    key.push_back(static_cast<char16_t>(size & 0xffffu));
    key.push_back(static_cast<char16_t>(size >> 16));
    key.append(reinterpret_cast<const char16_t*>(field.constData()), static_cast<std::size_t>(field.size()));
}

// The row of `key`, made when missing; a row met before costs a hash and a compare.
template <typename Map>
typename Map::mapped_type& Row(Map& map, const UsageCounts::Key& key)
{
    auto it = map.find(key);
    if (it == map.end())
        it = map.emplace(key, typename Map::mapped_type{}).first;
    return it->second;
}

const QString DateTimeParam = QStringLiteral("DATE_TIME");

bool Same(const QString& one, const QString& other)
{
    return one.size() == other.size() && one.constData() == other.constData();
}

// Whether `event` has the facts of `before` for certain, seen without reading them: the same
// name and parameters, their texts shared (as the scanner shares those of events alike), but
// for "DATE_TIME" values of the same day. False says nothing.
bool Alike(const PackageEvent& before, const PackageEvent& event)
{
    if (!Same(before.name, event.name) || before.params.size() != event.params.size())
        return false;
    for (std::size_t i = 0; i < event.params.size(); ++i) {
        const PackageParam& one = before.params[i];
        const PackageParam& other = event.params[i];
        if (!Same(one.name, other.name))
            return false;
        if (Same(one.value, other.value))
            continue;
        // The day is read from a value's first ten characters alone.
        if (other.name != DateTimeParam || one.value.size() < 10 || other.value.size() < 10
            || QStringView(one.value).left(10) != QStringView(other.value).left(10))
            return false;
    }
    return true;
}

} // namespace

void UsageCounts::Add(const UsageFacts& facts, qint64 events)
{
    m_key.clear();
    Put(m_key, facts.day);
    Put(m_key, facts.huid);
    DayCount& day = Row(days, m_key);
    day.events += events;
    if (facts.isException) {
        day.exceptions += events;
        m_key.clear();
        Put(m_key, facts.exception);
        Put(m_key, facts.day);
        Put(m_key, facts.huid);
        Row(exceptions, m_key) += events;
    }
    m_key.clear();
    Put(m_key, facts.name);
    const std::size_t named = m_key.size();
    Put(m_key, facts.day);
    Row(names, m_key) += events;
    for (const auto& [param, value] : facts.values) {
        m_key.resize(named);
        Put(m_key, param);
        Put(m_key, value);
        Put(m_key, facts.day);
        Row(values, m_key) += events;
    }
}

void UsageCounts::AddPackage(const QString& receivedAt, const std::vector<PackageEvent>& events,
                             const std::vector<char>* counted)
{
    // A run of events alike (one user's day of the same action, as packages often hold) is
    // counted at once: comparing their facts costs less than counting each.
    UsageFacts last;
    qint64 run = 0;
    const PackageEvent* lastEvent = nullptr;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (counted && !(*counted)[i])
            continue;
        if (run > 0 && Alike(*lastEvent, events[i])) {
            ++run;
            continue;
        }
        lastEvent = &events[i];
        UsageFacts facts = UsageFacts::Of(receivedAt, events[i]);
        if (run > 0 && facts == last) {
            ++run;
            continue;
        }
        if (run > 0)
            Add(last, run);
        last = std::move(facts);
        run = 1;
    }
    if (run > 0)
        Add(last, run);
}

void UsageCounts::Add(const UsageCounts& other)
{
    for (const auto& [key, count] : other.days) {
        DayCount& day = Row(days, key);
        day.events += count.events;
        day.exceptions += count.exceptions;
    }
    for (const auto& [key, count] : other.exceptions)
        Row(exceptions, key) += count;
    for (const auto& [key, count] : other.names)
        Row(names, key) += count;
    for (const auto& [key, count] : other.values)
        Row(values, key) += count;
}

namespace {

// Where the field after the one at `at` starts; npos past the end.
std::size_t NextField(const UsageCounts::Key& key, std::size_t at)
{
    if (key.size() - at < 2)
        return UsageCounts::Key::npos;
    const std::size_t size = std::size_t(key[at]) | (std::size_t(key[at + 1]) << 16);
    return key.size() - at - 2 < size ? UsageCounts::Key::npos : at + 2 + size;
}

} // namespace

UsageCounts::Key UsageCounts::WithoutField(const Key& key, std::size_t index)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < index && at != Key::npos; ++i)
        at = NextField(key, at);
    const std::size_t next = at == Key::npos ? Key::npos : NextField(key, at);
    if (next == Key::npos)
        return key;
    Key without = key;
    without.erase(at, next - at);
    return without;
}

bool UsageCounts::Fields(const Key& key, std::u16string_view* fields, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t next = NextField(key, at);
        if (next == Key::npos)
            return false;
        fields[i] = std::u16string_view(key.data() + at + 2, next - at - 2);
        at = next;
    }
    return true;
}

} // namespace Norvex::Collector
