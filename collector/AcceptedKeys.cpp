#include "collector/AcceptedKeys.h"

#include <QFile>

#include <sstream>

namespace Norvex::Collector {

namespace {

// A key file of more than this is no list of product keys.
constexpr qint64 MaxFileBytes = 16 * 1024 * 1024;

std::string Trimmed(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

bool AcceptedKeys::AddList(const std::string& list, std::string& error)
{
    std::set<std::string> keys;
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        const std::string key = Trimmed(item);
        if (key.empty())
            break;
        keys.insert(key);
    }
    // Also "a,", which getline ends without an empty item.
    if (keys.empty() || !items.eof() || list.back() == ',') {
        error = "an empty product key in \"" + list + "\"";
        return false;
    }
    m_keys.insert(keys.begin(), keys.end());
    return true;
}

bool AcceptedKeys::AddFile(const QString& path, std::string& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + path.toStdString() + ": " + file.errorString().toStdString();
        return false;
    }
    if (file.size() > MaxFileBytes) {
        error = path.toStdString() + " is larger than 16 MiB: no list of product keys";
        return false;
    }
    QByteArray content = file.readAll();
    // Some editors put a byte order mark before UTF-8 text; it would become part of the
    // first key, whose requests would then all be refused.
    if (content.startsWith("\xef\xbb\xbf"))
        content.remove(0, 3);
    std::istringstream lines(content.toStdString());
    std::size_t found = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string key = Trimmed(line);
        if (key.empty() || key[0] == '#')
            continue;
        m_keys.insert(key);
        ++found;
    }
    if (found == 0) {
        error = path.toStdString() + " names no product key";
        return false;
    }
    return true;
}

} // namespace Norvex::Collector
