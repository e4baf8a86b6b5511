#pragma once

#include <QString>

namespace Norvex::Tracking {

// Where the statistics server is.
struct NorvexProxySettings
{
    QString scheme;
    QString host;
    bool reservedFlag = false;
    int port = 80;
    // A PEM file of CA certificates the sender trusts for https besides the system store;
    // empty: the system store only.
    QString caBundle;
};

} // namespace Norvex::Tracking
