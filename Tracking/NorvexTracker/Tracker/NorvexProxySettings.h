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
};

} // namespace Norvex::Tracking
