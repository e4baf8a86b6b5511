#pragma once

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

namespace Norvex::Bench {

// The event a host typically reports: six parameters of its own, plus what the tracker adds
// (the build name and the six stamped ones), about 700 bytes as a document.
class TypicalEvent
{
public:
    static constexpr char Name[] = "ExportDone";
    static constexpr char ProductName[] = "Norvex Studio";
    static constexpr char ProductVersion[] = "4.2.1.0";
    static constexpr char ModuleName[] = "studio-editor";

    // The facade's settings string for `productKey`, lazy mode.
    static std::string Settings(const std::string& productKey);

    static std::map<std::string, std::string> HostParameters();

    // The stored document of the `index`-th event, as the tracker writes it.
    static Norvex::Tracking::TraceableEvent Event(int index);
    static QByteArray Document(int index);

    // Writes `count` documents named like the tracker's into `folder`; returns their paths
    // in creation order.
    static QStringList Prefill(const QString& folder, int count);
};

} // namespace Norvex::Bench
