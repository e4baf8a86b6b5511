#pragma once

#include <QString>

#include <vector>

namespace Norvex::Collector {

// One parameter of a received event, as the document carried it.
struct PackageParam
{
    QString name;
    QString type;
    QString value;
};

// One event document of a package.
struct PackageEvent
{
    QString name;
    std::vector<PackageParam> params;
    QString id = {}; // the sender's id of the event; empty when it gave none
};

// What a package body holds once it has been read.
struct Package
{
    QString tracker;               // the "tracker" attribute of the package element
    std::vector<PackageEvent> events;
    qint64 documentsBytes = 0;     // UTF-8 size of the documents between the package tags
};

} // namespace Norvex::Collector
