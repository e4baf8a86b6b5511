/*
 * Turns the demo's arguments into the public fields of DemoOptions and supplies the texts that go
 * with them. Parse walks the list once, checks each value as it meets it and stops at the first
 * error; fields whose option is not given keep the defaults from the header, and a repeated option
 * overwrites the earlier value. ReadNumber does the range checks, and Shown masks passwords, also
 * in Parse's own error text. After Parse returns false the fields may be half filled, so they
 * should not be used.
 */
#include "norvex-demo/DemoOptions.h"

#include <QUrl>

namespace NorvexDemo {

namespace {

// Both bounds are inclusive. `number` is written even on failure: "abc" leaves 0 in it, and 100001
// against a limit of 100000 is stored although the result is false.
bool ReadNumber(const QString& text, int low, int high, int& number)
{
    bool ok = false;
    number = text.toInt(&ok);
    return ok && number >= low && number <= high;
}

} // namespace

QString DemoOptions::Usage()
{
    // The defaults in parentheses are plain text, so a changed default in the header has to be
    // changed here as well.
    return QStringLiteral(
        "usage: norvex-demo [--server URL] [--events N] [--mode instant|lazy] [--loop-ms MS]\n"
        "                   [--settle-ms MS] [--consent given|pending|revoked] [--quiet]\n"
        "  Reports AppStart, N DemoAction events (10 by default) and one exception through the\n"
        "  tracker, runs its event loop for MS milliseconds (500), deinitialises (waiting for the\n"
        "  sender program) and then waits up to --settle-ms (20000) for its cache folder to empty.\n"
        "  --server   the statistics server, http://host[:port][/prefix/] or https://...\n"
        "             (http://127.0.0.1:8787)\n"
        "  --consent  the user's consent (given): pending stores without sending, revoked\n"
        "             stores nothing and deletes what was stored\n"
        "  --quiet    leave out the library's log lines\n");
}

QString DemoOptions::Shown(const QString& server)
{
    QUrl url(server);
    if (url.isValid()) {
        // Without a password the text is returned exactly as given, not as QUrl would rewrite it.
        if (url.password().isEmpty())
            return server;
        url.setPassword(QStringLiteral("***"));
        return url.toString();
    }
    // An address QUrl cannot read may still carry a password before its "@": none of it shows.
    const int at = server.lastIndexOf(QLatin1Char('@'));
    // The search runs from the end, so a password that itself contains "@" is covered whole.
    if (at < 0)
        return server;
    const int schemeEnd = server.indexOf(QLatin1String("://"));
    const int start = schemeEnd >= 0 && schemeEnd < at ? schemeEnd + 3 : 0;
    return server.left(start) + QStringLiteral("***") + server.mid(at);
}

bool DemoOptions::Parse(const QStringList& arguments, QString& error)
{
    // Index 0 is the program's name.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString option = arguments[i];
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            // Help ends the parsing at once: what follows is not checked, but an error before it
            // has already been reported.
            help = true;
            return true;
        }
        if (option == QLatin1String("--quiet")) {
            quiet = true;
            continue;
        }
        static const QStringList valued{QStringLiteral("--server"),  QStringLiteral("--events"),
                                        QStringLiteral("--mode"),    QStringLiteral("--consent"),
                                        QStringLiteral("--loop-ms"), QStringLiteral("--settle-ms")};
        // Tested before the value is looked for, so a misspelt last option is reported as unknown,
        // not as lacking a value.
        if (!valued.contains(option)) {
            error = option.startsWith(QLatin1String("--")) ? QStringLiteral("unknown option ") + option
                                                          : QStringLiteral("unexpected argument ") + option;
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = option + QStringLiteral(" needs a value");
            return false;
        }
        // The next argument is taken as the value whatever it looks like: in "--server --quiet"
        // the address is "--quiet", which then fails the check below.
        const QString value = arguments[++i];
        if (option == QLatin1String("--server")) {
            const QUrl url(value, QUrl::StrictMode);
            // "#" ends an entry of the settings string, so it cannot be part of the address.
            if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
                || url.host().isEmpty() || value.contains(QLatin1Char('#'))) {
                error = QStringLiteral("--server takes http://host[:port][/prefix/] or https://host[:port][/prefix/], not ")
                    + Shown(value);
                return false;
            }
            server = value;
        } else if (option == QLatin1String("--events")) {
            if (!ReadNumber(value, 0, 100000, events)) {
                error = QStringLiteral("--events takes a number from 0 to 100000");
                return false;
            }
        } else if (option == QLatin1String("--mode")) {
            // Stored in upper case, so "Lazy" is accepted and the settings string receives "LAZY".
            sendMode = value.toUpper();
            if (sendMode != QLatin1String("INSTANT") && sendMode != QLatin1String("LAZY")) {
                error = QStringLiteral("--mode takes instant or lazy");
                return false;
            }
        } else if (option == QLatin1String("--consent")) {
            consent = value.toUpper();
            if (consent != QLatin1String("GIVEN") && consent != QLatin1String("PENDING")
                && consent != QLatin1String("REVOKED")) {
                error = QStringLiteral("--consent takes given, pending or revoked");
                return false;
            }
        } else if (option == QLatin1String("--loop-ms")) {
            if (!ReadNumber(value, 0, 600000, loopMs)) {
                error = QStringLiteral("--loop-ms takes a number from 0 to 600000");
                return false;
            }
        } else if (option == QLatin1String("--settle-ms")) {
            if (!ReadNumber(value, 0, 600000, settleMs)) {
                error = QStringLiteral("--settle-ms takes a number from 0 to 600000");
                return false;
            }
        } else {
            // Reached only if an option is added to `valued` without a branch of its own above.
            error = QStringLiteral("unknown option ") + option;
            return false;
        }
    }
    return true;
}

} // namespace NorvexDemo
