#pragma once

#include <QString>

#include <cstddef>
#include <set>
#include <string>

namespace Norvex::Collector {

// The product keys a collector takes, for one that faces the internet: requests of other keys
// are refused. Without any key given, every key is taken (the development default).
class AcceptedKeys
{
public:
    // Adds the comma-separated keys of `list`; false with `error` when a key is empty.
    bool AddList(const std::string& list, std::string& error);
    // Adds the keys of a file, one a line, blanks around a key dropped; empty lines and lines
    // that start with '#' are skipped. False with `error` when it cannot be read or names none.
    bool AddFile(const QString& path, std::string& error);

    // Whether only the keys given are taken.
    bool Restricts() const { return !m_keys.empty(); }
    std::size_t Size() const { return m_keys.size(); }
    // Byte for byte, as the request's query gave it.
    bool Accepts(const std::string& key) const { return m_keys.empty() || m_keys.count(key) != 0; }

private:
    std::set<std::string> m_keys;
};

} // namespace Norvex::Collector
