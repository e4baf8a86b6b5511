/*
 * Decides which HTTP proxy a request goes through and converts that choice to and from text.
 * FromEnvironment checks the exemptions first, then passes the first proxy variable that is set to
 * Parse. The result is direct, an HTTP proxy or unusable; bad text becomes unusable with a reason
 * instead of quietly turning into a direct connection. HandoffText writes the choice in the strict
 * form that Parse reads back with Form::Handoff.
 */
#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"

#include "Tracking/NorvexTracker/Tracker/Authority_p.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>

#include <arpa/inet.h>

namespace Norvex::Tracking {

namespace {

// curl's port for a proxy named without one.
constexpr int CurlDefaultProxyPort = 1080;
const QString DirectText = QStringLiteral("DIRECT");
const QString UnusableText = QStringLiteral("UNUSABLE");

// The 16 bytes of an IPv6 address or the 4 of an IPv4 one; empty for anything else.
QByteArray AddressBytes(const QString& text)
{
    // Characters outside Latin-1 become "?", which inet_pton rejects, so such a name is not taken
    // for an address.
    const QByteArray latin = text.toLatin1();
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, latin.constData(), bytes) == 1)
        return QByteArray(reinterpret_cast<const char*>(bytes), 4);
    // Comparing bytes makes different spellings equal: "::1" and "0:0:0:0:0:0:0:1" give the same
    // 16 bytes.
    if (::inet_pton(AF_INET6, latin.constData(), bytes) == 1)
        return QByteArray(reinterpret_cast<const char*>(bytes), 16);
    return QByteArray();
}

// "host[:port]"; without a port curl's default, unless one is required.
bool ReadHostAndPort(const QString& text, bool portRequired, QString& host, int& port)
{
    Authority authority;
    if (Authority::Read(text, authority) != Authority::Problem::None)
        return false;
    host = authority.host;
    port = authority.port == Authority::NoPort ? CurlDefaultProxyPort : authority.port;
    // When a required port is missing, host and port are already filled in although the result is
    // false, so callers must check the result first.
    return authority.port != Authority::NoPort || !portRequired;
}

QString Decoded(const QString& text)
{
    // The escapes stand for UTF-8 bytes, so they are undone on bytes before decoding: "%C3%A9"
    // becomes one character, not two.
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

// A host as the server's URL gives it: lower case, without brackets or a closing dot.
QString NormalHost(QString host)
{
    host = host.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

// Host names are case-insensitive, an IPv6 zone (an interface name) is not.
QString LowerHost(const QString& host)
{
    // "FE80::1%Eth0" becomes "fe80::1%Eth0".
    const int zone = host.indexOf(QLatin1Char('%'));
    return zone < 0 ? host.toLower() : host.left(zone).toLower() + host.mid(zone);
}

} // namespace

QString HttpProxy::ProcessEnvironment(const char* name)
{
    return qEnvironmentVariable(name);
}

HttpProxy HttpProxy::Http(const QString& host, int port, const QString& user, const QString& password)
{
    HttpProxy proxy;
    proxy.m_kind = Kind::Http;
    proxy.m_host = host;
    proxy.m_port = port;
    proxy.m_user = user;
    proxy.m_password = password;
    return proxy;
}

HttpProxy HttpProxy::Unusable(const QString& problem)
{
    HttpProxy proxy;
    proxy.m_kind = Kind::Unusable;
    proxy.m_problem = problem;
    return proxy;
}

HttpProxy HttpProxy::Parse(const QString& text, Form form, const QString& origin)
{
    const bool curl = form == Form::Environment;
    const QString value = text.trimmed();
    // In the environment form "DIRECT" is not special and would be read as a host name.
    if (!curl && value == DirectText)
        return HttpProxy();
    if (form == Form::Handoff && value == UnusableText)
        return Unusable(QStringLiteral("the host found no usable proxy (its log says why)"));
    // The message names where the text came from and not the text itself, which may hold a
    // password.
    const QString expected = curl ? QStringLiteral("%1 is not [http://][user:password@]host[:port]").arg(origin)
                                  : QStringLiteral("%1 is not http://[user:password@]host:port or DIRECT").arg(origin);

    QString rest = value;
    const int schemeEnd = value.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        const QString scheme = value.left(schemeEnd).toLower();
        if (scheme != QLatin1String("http")) {
            // A well-formed but different scheme, such as "socks5", gets its own message; an empty
            // one or one with other characters gets the general message.
            const bool known = !scheme.isEmpty()
                && std::all_of(scheme.begin(), scheme.end(), [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 128; });
            if (!known)
                return Unusable(expected);
            return Unusable(QStringLiteral("%1 names a %2:// proxy; only http:// proxies are supported").arg(origin, scheme));
        }
        rest = value.mid(schemeEnd + 3);
    } else if (!curl) {
        return Unusable(expected);
    }

    // curl ignores a path after the proxy's address; the strict forms allow a closing "/" only.
    const int slash = rest.indexOf(QLatin1Char('/'));
    // The first slash counts and the credentials are not split off yet, so a "/" in a password has
    // to arrive as "%2F".
    if (slash >= 0) {
        if (!curl && slash != rest.size() - 1)
            return Unusable(expected);
        rest = rest.left(slash);
    }
    if (rest.contains(QLatin1Char('?')) || rest.contains(QLatin1Char('#')) || rest.contains(QLatin1Char(' ')))
        return Unusable(expected);

    QString user;
    QString password;
    // The last "@" ends the credentials and the first ":" in them ends the user: "a@b:c:d@host:80"
    // gives user "a@b" and password "c:d". Decoding comes after the split, so an escaped "%40" or
    // "%3A" cannot act as a separator.
    const int at = rest.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString userInfo = rest.left(at);
        const int colon = userInfo.indexOf(QLatin1Char(':'));
        user = Decoded(colon < 0 ? userInfo : userInfo.left(colon));
        password = colon < 0 ? QString() : Decoded(userInfo.mid(colon + 1));
        rest = rest.mid(at + 1);
    }

    QString host;
    int port = 0;
    if (!ReadHostAndPort(rest, !curl, host, port))
        return Unusable(expected);
    return Http(LowerHost(host), port, user, password);
}

HttpProxy HttpProxy::FromEnvironment(const QString& scheme, const QString& host, const Environment& environment)
{
    QString noProxy = environment("no_proxy");
    if (noProxy.isEmpty())
        noProxy = environment("NO_PROXY");
    if (Exempts(noProxy, host))
        return HttpProxy();

    // For "https" the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY.
    const QByteArray own = scheme.toLower().toLatin1() + "_proxy";
    QList<QByteArray> names{own};
    // As in curl, HTTP_PROXY in capitals is not read: in a CGI program that variable is filled
    // from the request's Proxy header.
    if (own != "http_proxy")
        names << own.toUpper();
    names << "all_proxy" << "ALL_PROXY";
    for (const QByteArray& name : names) {
        const QString value = environment(name.constData());
        // The first variable that is not empty decides, even if its text turns out unusable; later
        // names are not tried as a fallback.
        if (!value.isEmpty())
            return Parse(value, Form::Environment, QString::fromLatin1(name));
    }
    return HttpProxy();
}

// A host name matches an entry that equals it or is a parent domain of it; a numeric address
// matches only the same address.
bool HttpProxy::Exempts(const QString& noProxy, const QString& host)
{
    const QString name = NormalHost(host);
    if (name.isEmpty())
        return false;
    const QByteArray address = AddressBytes(name);
    for (QString entry : noProxy.split(QLatin1Char(','))) {
        entry = entry.trimmed().toLower();
        if (entry.isEmpty())
            continue;
        if (entry == QLatin1String("*"))
            return true;
        // A port after the entry is tolerated and ignored.
        if (entry.startsWith(QLatin1Char('['))) {
            // "[::1]:80" becomes "::1": the bracket closes at index 4, so 3 characters are taken
            // from index 1.
            entry = entry.mid(1, entry.indexOf(QLatin1Char(']')) - 1);
        } else if (entry.count(QLatin1Char(':')) == 1) {
            // Exactly one colon means a port follows. An IPv6 address without brackets has at
            // least two and stays whole.
            entry = entry.left(entry.indexOf(QLatin1Char(':')));
        }
        if (!address.isEmpty()) {
            if (AddressBytes(entry) == address)
                return true;
            continue;
        }
        while (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        while (entry.endsWith(QLatin1Char('.')))
            entry.chop(1);
        if (entry.isEmpty())
            continue;
        if (name == entry || name.endsWith(QLatin1Char('.') + entry))
            return true;
    }
    return false;
}

QString HttpProxy::Address() const
{
    if (m_kind != Kind::Http)
        return QString();
    // Any IPv6 literal the address reader takes, a zone included, goes back in brackets.
    const QString host = Authority::IsIpv6Address(m_host) ? QLatin1Char('[') + m_host + QLatin1Char(']') : m_host;
    return host + QLatin1Char(':') + QString::number(m_port);
}

QByteArray HttpProxy::Authorization() const
{
    if (m_kind != Kind::Http || !HasCredentials())
        return QByteArray();
    // User "u" with password "p" gives "Basic dTpw".
    return "Basic " + (m_user + QLatin1Char(':') + m_password).toUtf8().toBase64();
}

QString HttpProxy::HandoffText() const
{
    switch (m_kind) {
    case Kind::Direct:
        return DirectText;
    case Kind::Unusable:
        // The reason is not handed over; Parse puts a general one in its place.
        return UnusableText;
    case Kind::Http:
        break;
    }
    QString credentials;
    // Both parts are percent-encoded so that ":", "@" and "/" inside them survive the splitting in
    // Parse: user "a@b" is written as "a%40b".
    if (HasCredentials())
        credentials = QString::fromLatin1(QUrl::toPercentEncoding(m_user) + ':' + QUrl::toPercentEncoding(m_password))
            + QLatin1Char('@');
    return QStringLiteral("http://") + credentials + Address();
}

bool HttpProxy::operator==(const HttpProxy& other) const
{
    // The reason counts too, so two unusable proxies with different problems are not equal.
    return m_kind == other.m_kind && m_host == other.m_host && m_port == other.m_port && m_user == other.m_user
        && m_password == other.m_password && m_problem == other.m_problem;
}

} // namespace Norvex::Tracking
