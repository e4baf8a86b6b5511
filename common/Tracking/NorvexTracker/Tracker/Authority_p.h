#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QString>

namespace Norvex::Tracking {

// The "host[:port]" part of an address, as both the server's URL and a proxy's give it: a
// bracketed IPv6 address (a zone allowed), or a host name or IPv4 address of letters, digits,
// ".", "-" and "_" that does not begin with "." or "-"; a port from 1 to 65535.
class Authority
{
public:
    enum class Problem
    {
        None,
        NoHost,   // nothing before the port
        BadIpv6,  // a bracket that holds no IPv6 address, or text after it that is no port
        BadName,  // characters no host name has
        BadPort,  // a port that is no number from 1 to 65535
    };

    static constexpr int NoPort = -1;

    // Reads `text`; on Problem::None the parts are set.
    static Problem Read(const QString& text, Authority& authority);

    static bool IsIpv6Address(const QString& text);

    QString host;           // without brackets
    bool bracketed = false; // an IPv6 address
    int port = NoPort;
};

} // namespace Norvex::Tracking
