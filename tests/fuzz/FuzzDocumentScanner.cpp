// Any cached document: the sender takes one as it is only when reading it and writing it out
// again would give the very same text, and it takes every plain document the writer makes.
#include "Tracking/NorvexTracker/Tracker/DocumentScanner_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <cstdint>
#include <cstdlib>

using Norvex::Tracking::DocumentScanner;
using Norvex::Tracking::TraceableEvent;

namespace {

// Taken as it is only when that is what reading and writing would give.
void Check(const QString& text)
{
    if (!DocumentScanner::IsWritten(text))
        return;
    TraceableEvent event{QString()};
    if (!event.FromXml(text) || event.ToXml() != text)
        std::abort();
}

// No character the scanner leaves to the general reader.
bool IsPrintableAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char('\n') && (c.unicode() < 0x20 || c.unicode() >= 0x7F))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Decoded as the sender decodes a document it reads.
    const QString text = QString::fromUtf8(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    Check(text);
    TraceableEvent event{QString()};
    if (!event.FromXml(text))
        return 0;
    // What the writer makes of whatever was read: in the shape, and taken when plain.
    const QString written = event.ToXml();
    Check(written);
    if (IsPrintableAscii(written) && !DocumentScanner::IsWritten(written))
        std::abort();
    return 0;
}
