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
    // How the sender reaches the server: "DIRECT", http://[user:password@]host:port, or
    // "UNUSABLE" (nothing is sent); empty: the sender reads the proxy variables of its
    // environment. It may hold a password, so it travels in the sender's environment, never
    // on its command line.
    QString httpProxy;
};

} // namespace Norvex::Tracking
