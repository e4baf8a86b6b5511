#pragma once

#include <QString>

#include <string>

namespace Norvex::Collector {

// Writes JSON text straight into a byte string: the SQLite store makes the parameters of
// every event received into JSON, where a QJsonDocument per event would cost more than the
// write itself.
class JsonText
{
public:
    // Appends `text` as a JSON string, quotes included.
    static void AppendString(std::string& out, const QString& text);
    static void AppendString(std::string& out, const char* utf8, std::size_t size);
};

} // namespace Norvex::Collector
