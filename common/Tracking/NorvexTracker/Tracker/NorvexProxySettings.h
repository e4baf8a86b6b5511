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
    // Set when the host was given a server address it cannot use: the error line that says
    // so, without any password. No sender is started then; `scheme` and `host` are empty.
    QString serverUrlError;
};

} // namespace Norvex::Tracking
