#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string>

namespace Norvex::Collector {

// ClickHouse's RowBinary: integers little-endian, strings and arrays with their length as a
// variable-length number first. It is what ClickHouse reads fastest, and text from a host is
// carried as bytes, never parsed as a value.
class RowBinary
{
public:
    static void AppendLength(std::string& out, quint64 value);
    static void AppendText(std::string& out, const QByteArray& utf8);
    static void AppendText(std::string& out, const QString& text) { AppendText(out, text.toUtf8()); }

    // The state of ClickHouse's min(Date) aggregate: whether it has a value, then the value
    // (days since 1970-01-01); none when `days` is negative.
    static void AppendMinDateState(std::string& out, int days);

    template <typename Integer>
    static void AppendInteger(std::string& out, Integer value)
    {
        for (std::size_t i = 0; i < sizeof(Integer); ++i)
            out += static_cast<char>((static_cast<quint64>(value) >> (8 * i)) & 0xff);
    }
};

} // namespace Norvex::Collector
