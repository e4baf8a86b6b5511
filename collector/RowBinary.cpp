/*
 * Appends lengths, texts and date states to the end of the caller's buffer, so values come out in
 * call order.
 */
#include "collector/RowBinary.h"

namespace Norvex::Collector {

void RowBinary::AppendLength(std::string& out, quint64 value)
{
    // Seven bits go into each byte, lowest first, and the high bit says that more follow: 300
    // becomes AC 02.
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void RowBinary::AppendText(std::string& out, const QByteArray& utf8)
{
    AppendLength(out, static_cast<quint64>(utf8.size()));
    out.append(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

void RowBinary::AppendMinDateState(std::string& out, int days)
{
    AppendInteger(out, static_cast<quint8>(days >= 0 ? 1 : 0));
    if (days >= 0)
        AppendInteger(out, static_cast<quint16>(days));
}

} // namespace Norvex::Collector
