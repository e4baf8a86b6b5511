#pragma once

#include <QString>

#include <string>

namespace Norvex::Collector {

// Writes JSON text straight into a byte string: the stores' rows are built for every event
// received, where a QJsonDocument per row would cost more than the write itself.
class JsonText
{
public:
    // Appends `text` as a JSON string, quotes included.
    static void AppendString(std::string& out, const QString& text);
    static void AppendString(std::string& out, const char* utf8, std::size_t size);
    // Appends "name": with the separating comma unless the object has just begun.
    static void AppendKey(std::string& out, const char* name);
};

} // namespace Norvex::Collector
