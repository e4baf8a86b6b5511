#include "Tracking/NorvexTracker/Tracker/ServerAddress_p.h"

#include <QStringList>

#include <algorithm>

#include <arpa/inet.h>

namespace Norvex::Tracking {

namespace {

bool IsAsciiLetterOrDigit(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

bool IsHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

bool IsHostNameCharacter(QChar c)
{
    return IsAsciiLetterOrDigit(c) || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('_');
}

// An IPv6 literal, optionally with a zone ("fe80::1%eth0"). Checked here rather than with
// Qt Network's address class: the host side of the library does not link the network module.
bool IsIpv6Address(const QString& text)
{
    const int zone = text.indexOf(QLatin1Char('%'));
    if (zone == 0 || zone == text.size() - 1)
        return false;
    const QByteArray address = (zone < 0 ? text : text.left(zone)).toLatin1();
    unsigned char bytes[16];
    return !text.isEmpty() && ::inet_pton(AF_INET6, address.constData(), bytes) == 1;
}

bool IsHostName(const QString& host)
{
    return !host.isEmpty() && host.front() != QLatin1Char('.') && host.front() != QLatin1Char('-')
        && std::all_of(host.begin(), host.end(), IsHostNameCharacter);
}

bool ParsePort(const QString& text, int& port)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    port = text.toInt();
    return port >= 1 && port <= 65535;
}

// One path segment: unreserved characters, percent escapes and the sub-delimiters, ":" and
// "@", as a path may hold them unencoded; never "." or "..", which would walk out of it.
bool IsPathSegment(const QString& segment)
{
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return false;
    static const QString allowed = QStringLiteral("-._~!$&'()*+,;=:@");
    for (int i = 0; i < segment.size(); ++i) {
        const QChar c = segment.at(i);
        if (c == QLatin1Char('%')) {
            if (i + 2 >= segment.size() || !IsHexDigit(segment.at(i + 1)) || !IsHexDigit(segment.at(i + 2)))
                return false;
            i += 2;
        } else if (!IsAsciiLetterOrDigit(c) && !allowed.contains(c)) {
            return false;
        }
    }
    return true;
}

std::nullopt_t Refuse(QString* why, const QString& reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

std::optional<ServerAddress> ServerAddress::Parse(const QString& url, QString* why)
{
    ServerAddress address;
    if (url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        address.m_scheme = QStringLiteral("http");
    else if (url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        address.m_scheme = QStringLiteral("https");
    else
        return Refuse(why, QStringLiteral("it does not begin with http:// or https://"));

    const QString rest = url.mid(address.m_scheme.size() + 3);
    if (rest.contains(QLatin1Char('?')))
        return Refuse(why, QStringLiteral("a query is not allowed"));
    if (rest.contains(QLatin1Char('#')))
        return Refuse(why, QStringLiteral("a fragment is not allowed"));
    const auto blank = std::find_if(rest.begin(), rest.end(), [](QChar c) { return c.isSpace() || c < QLatin1Char(' '); });
    if (blank != rest.end())
        return Refuse(why, QStringLiteral("blanks and control characters are not allowed"));

    const int slash = rest.indexOf(QLatin1Char('/'));
    const QString authority = slash < 0 ? rest : rest.left(slash);
    if (authority.contains(QLatin1Char('@')))
        return Refuse(why, QStringLiteral("user information is not allowed"));
    if (authority.isEmpty())
        return Refuse(why, QStringLiteral("it names no host"));

    QString host;
    QString portText;
    bool hasPort = false;
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0 || !IsIpv6Address(authority.mid(1, close - 1)))
            return Refuse(why, QStringLiteral("the host is no IPv6 address"));
        host = authority.left(close + 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty()) {
            if (after.front() != QLatin1Char(':'))
                return Refuse(why, QStringLiteral("the host is no IPv6 address"));
            hasPort = true;
            portText = after.mid(1);
        }
    } else {
        const int colon = authority.indexOf(QLatin1Char(':'));
        host = colon < 0 ? authority : authority.left(colon);
        if (colon >= 0) {
            hasPort = true;
            portText = authority.mid(colon + 1);
        }
        if (host.isEmpty())
            return Refuse(why, QStringLiteral("it names no host"));
        if (!IsHostName(host))
            return Refuse(why, QStringLiteral("the host is no host name or address"));
    }
    int port = NoPort;
    if (hasPort && !ParsePort(portText, port))
        return Refuse(why, QStringLiteral("the port is no number from 1 to 65535"));

    address.m_host = host.toLower();
    address.m_port = port;
    address.m_prefix = QStringLiteral("/");
    if (slash >= 0) {
        QString path = rest.mid(slash + 1);
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        if (!path.isEmpty()) {
            const QStringList segments = path.split(QLatin1Char('/'));
            if (!std::all_of(segments.begin(), segments.end(), IsPathSegment))
                return Refuse(why, QStringLiteral("the path is no prefix of plain segments"));
            address.m_prefix += path + QLatin1Char('/');
        }
    }
    return address;
}

std::optional<ServerAddress> ServerAddress::FromRecord(const QString& scheme, const QString& hostText, QString* why)
{
    if (scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) != 0
        && scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return Refuse(why, QStringLiteral("the scheme is neither http nor https"));
    return Parse(scheme + QStringLiteral("://") + hostText, why);
}

QString ServerAddress::Masked(const QString& text)
{
    const int schemeEnd = text.indexOf(QLatin1String("://"));
    const int start = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int end = text.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = text.indexOf(stop, start);
        if (at >= 0)
            end = std::min(end, at);
    }
    if (end <= start)
        return text;
    const int at = text.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < start)
        return text;
    const int colon = text.indexOf(QLatin1Char(':'), start);
    if (colon < 0 || colon > at)
        return text;
    return text.left(colon + 1) + QStringLiteral("***") + text.mid(at);
}

QString ServerAddress::HostText() const
{
    QString text = m_host;
    if (m_port != NoPort)
        text += QLatin1Char(':') + QString::number(m_port);
    return text + m_prefix.chopped(1);
}

} // namespace Norvex::Tracking
