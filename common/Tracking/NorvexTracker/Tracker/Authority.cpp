/*
 * Splits the "host[:port]" text of an address into its parts and says which part is wrong when it
 * can't. Read picks the bracketed or the plain form by the first character, checks the host by
 * that form's rules, and leaves the port, common to both, to the end. So a bad host is reported
 * before a bad port.
 */
#include "Tracking/NorvexTracker/Tracker/Authority_p.h"

#include <algorithm>

#include <arpa/inet.h>

namespace Norvex::Tracking {

namespace {

bool IsHostNameCharacter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char('-')
        || c == QLatin1Char('_');
}

bool IsHostName(const QString& host)
{
    return !host.isEmpty() && host.front() != QLatin1Char('.') && host.front() != QLatin1Char('-')
        && std::all_of(host.begin(), host.end(), IsHostNameCharacter);
}

bool ReadPort(const QString& text, int& port)
{
    // Five digits at most keep toInt from overflowing, and the digit test turns away the signs and
    // spaces it would accept. "00080" passes as 80.
    if (text.isEmpty() || text.size() > 5
        || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
        return false;
    port = text.toInt();
    return port >= 1 && port <= 65535;
}

} // namespace

bool Authority::IsIpv6Address(const QString& text)
{
    // Checked here rather than with Qt Network's address class: the host side of the library
    // does not link the network module.
    const int zone = text.indexOf(QLatin1Char('%'));
    if (text.isEmpty() || zone == 0 || zone == text.size() - 1)
        return false;
    // inet_pton knows no zones, so "fe80::1%eth0" is checked as "fe80::1"; the zone itself only
    // has to be non-empty.
    const QByteArray address = (zone < 0 ? text : text.left(zone)).toLatin1();
    unsigned char bytes[16];
    return ::inet_pton(AF_INET6, address.constData(), bytes) == 1;
}

Authority::Problem Authority::Read(const QString& text, Authority& authority)
{
    // Filled in place of `authority`, which thus stays untouched on every failure.
    Authority read;
    QString portText;
    bool hasPort = false;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || !IsIpv6Address(text.mid(1, close - 1)))
            return Problem::BadIpv6;
        read.host = text.mid(1, close - 1);
        read.bracketed = true;
        const QString after = text.mid(close + 1);
        if (!after.isEmpty()) {
            if (after.front() != QLatin1Char(':'))
                return Problem::BadIpv6;
            hasPort = true;
            portText = after.mid(1);
        }
    } else {
        const int colon = text.indexOf(QLatin1Char(':'));
        read.host = colon < 0 ? text : text.left(colon);
        if (colon >= 0) {
            // Kept apart from the text, so that "host:" with nothing after the colon is BadPort,
            // while "host" leaves NoPort.
            hasPort = true;
            portText = text.mid(colon + 1);
        }
        if (read.host.isEmpty())
            return Problem::NoHost;
        if (!IsHostName(read.host))
            return Problem::BadName;
    }
    if (hasPort && !ReadPort(portText, read.port))
        return Problem::BadPort;
    authority = read;
    return Problem::None;
}

} // namespace Norvex::Tracking
