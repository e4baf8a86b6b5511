#pragma once

#include <QString>

#include <optional>
#include <string>

// Sets TZ (or unsets it, for nullptr) for the life of the object and puts the old value back.
class ZoneScope
{
public:
    explicit ZoneScope(const char* tz);
    ~ZoneScope();
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

    static void Set(const char* tz);

    // What Qt writes for the local time of `ms`, the text the tracker must agree with.
    static QString QtText(qint64 ms);

private:
    std::optional<std::string> m_old;
};
