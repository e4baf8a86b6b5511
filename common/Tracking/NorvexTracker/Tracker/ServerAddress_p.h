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

#include <optional>

namespace Norvex::Tracking {

// The statistics server's address: "http://host[:port][/prefix/]" or the same with https.
// The host is a plain name, an IPv4 address or a bracketed IPv6 address; scheme and host are
// taken in any case and kept in lower case; the prefix, a run of path segments, keeps its
// case, and its closing "/" may be left out. Nothing else is taken: no user information, no
// query or fragment, no blanks, no "." or ".." or empty segments. The host reads it from its
// settings; the sender reads it back from the scheme and host text of its command line, so a
// value that is no address is refused on both sides.
class ServerAddress
{
public:
    static constexpr int NoPort = -1;

    // The address `url` names, or none and, in `why`, what makes it unusable.
    static std::optional<ServerAddress> Parse(const QString& url, QString* why = nullptr);
    // The address the records' scheme and host text name.
    static std::optional<ServerAddress> FromRecord(const QString& scheme, const QString& hostText,
                                                   QString* why = nullptr);

    // `text` with the password of any user information in it replaced by "***", for logs.
    static QString Masked(const QString& text);

    const QString& Scheme() const { return m_scheme; }
    const QString& Host() const { return m_host; }
    // The port the URL names; NoPort when it names none.
    int Port() const { return m_port; }
    // "/" or "/prefix/".
    const QString& Prefix() const { return m_prefix; }

    // What the records carry as the host: "host[:port][/prefix]". The server addresses are
    // made by inserting it between "scheme://" and "/index.php" (or "/get_settings.php"), so
    // the port and the prefix travel with it, and a sender of any version posts to the right
    // place.
    QString HostText() const;

private:
    ServerAddress() = default;

    QString m_scheme;
    QString m_host;
    int m_port = NoPort;
    QString m_prefix;
};

} // namespace Norvex::Tracking
