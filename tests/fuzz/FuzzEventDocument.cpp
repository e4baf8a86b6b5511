// Any text: FromXml must not crash or hang, and whatever it read must survive a write and a
// second read unchanged.
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <cstdint>
#include <cstdlib>

using Norvex::Tracking::TraceableEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    TraceableEvent event{QString()};
    if (!event.FromXml(xml))
        return 0;

    const QString written = event.ToXml();
    if (written.isEmpty())
        std::abort();
    TraceableEvent reread{QString()};
    if (!reread.FromXml(written))
        std::abort();
    // Characters XML cannot carry were replaced on writing; a second round must be stable.
    TraceableEvent third{QString()};
    if (!third.FromXml(reread.ToXml()) || third.GetName() != reread.GetName()
        || third.GetParameters() != reread.GetParameters())
        std::abort();
    return 0;
}
