#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QByteArray>
#include <QString>

#include <functional>

namespace Norvex::Tracking {

// How the sender reaches the statistics server: directly, or through an HTTP proxy
// (http://[user:password@]host:port), or not at all because the proxy that was asked for is
// unusable (a value we cannot read, or a kind of proxy we do not speak: only http:// proxies
// are). Nothing here ever puts the password into a text meant for a log: Address() and
// Problem() leave it out.
class HttpProxy
{
public:
    enum class Kind
    {
        Direct,
        Http,
        Unusable,
    };

    // How strictly a text is read. Setting and Handoff: "DIRECT" or
    // http://[user:password@]host:port with an optional closing "/". Environment: as curl reads
    // the proxy variables: the scheme may be left out (http), the port too (1080), and a path
    // is ignored; "DIRECT" means nothing there.
    enum class Form
    {
        Setting,
        Environment,
        Handoff,
    };

    // The environment variable that carries the host's choice to the sender it starts: only the
    // sender's own environment holds it, which no other user can read, unlike a command line.
    static constexpr char HandoffVariable[] = "NORVEX_SENDER_PROXY";

    // Reads one environment variable; empty when unset.
    using Environment = std::function<QString(const char* name)>;
    static QString ProcessEnvironment(const char* name);

    HttpProxy() = default; // direct
    static HttpProxy Http(const QString& host, int port, const QString& user = QString(),
                          const QString& password = QString());
    static HttpProxy Unusable(const QString& problem);

    // `origin` names where the text came from in Problem() ("the setting NXSM_PROXY",
    // "https_proxy"); the text itself never appears there.
    static HttpProxy Parse(const QString& text, Form form, const QString& origin);

    // The proxy the environment names for a server of `scheme` at `host`, chosen as curl does:
    // no_proxy (else NO_PROXY) exempts the host; then <scheme>_proxy, or its upper-case form
    // except for http (HTTP_PROXY can be injected by a CGI request's "Proxy:" header), then
    // all_proxy, then ALL_PROXY. Empty variables count as unset.
    static HttpProxy FromEnvironment(const QString& scheme, const QString& host,
                                     const Environment& environment = ProcessEnvironment);

    // Whether a no_proxy list exempts `host`: comma-separated entries; "*" exempts every host;
    // a name exempts itself and its subdomains, with or without a leading dot ("example.com"
    // and ".example.com" both exempt www.example.com, not nonexample.com); an address exempts
    // itself. A port after an entry is ignored.
    static bool Exempts(const QString& noProxy, const QString& host);

    Kind GetKind() const { return m_kind; }
    bool IsDirect() const { return m_kind == Kind::Direct; }
    bool IsHttp() const { return m_kind == Kind::Http; }
    bool IsUsable() const { return m_kind != Kind::Unusable; }

    const QString& Host() const { return m_host; }
    int Port() const { return m_port; }
    const QString& User() const { return m_user; }
    const QString& Password() const { return m_password; }
    bool HasCredentials() const { return !m_user.isEmpty() || !m_password.isEmpty(); }

    // "host:port" ("[::1]:3128" for an IPv6 address): how log lines name the proxy.
    QString Address() const;
    // Why an unusable proxy is unusable, naming its origin; empty otherwise.
    const QString& Problem() const { return m_problem; }

    // The value of a Proxy-Authorization header ("Basic " and base64 of user:password); empty
    // without credentials.
    QByteArray Authorization() const;

    // What the host hands to its sender: "DIRECT", http://user:password@host:port with both
    // percent-encoded, or "UNUSABLE", which a sender refuses.
    QString HandoffText() const;

    bool operator==(const HttpProxy& other) const;
    bool operator!=(const HttpProxy& other) const { return !(*this == other); }

private:
    Kind m_kind = Kind::Direct;
    QString m_host;
    int m_port = 0;
    QString m_user;
    QString m_password;
    QString m_problem;
};

} // namespace Norvex::Tracking
