#pragma once

#include <QString>
#include <QStringList>

namespace NorvexDemo {

// The demo's command line.
class DemoOptions
{
public:
    // False with `error` set for a bad command line; `help` asks for the usage text.
    bool Parse(const QStringList& arguments, QString& error);

    static QString Usage();
    // `server` as the demo shows it: a password in it as "***", the way the library's lines
    // show it.
    static QString Shown(const QString& server);

    bool help = false;
    QString server = QStringLiteral("http://127.0.0.1:8787");
    int events = 10;
    QString sendMode = QStringLiteral("INSTANT");
    int loopMs = 500;
    int settleMs = 20000;
    bool quiet = false;
    QString consent = QStringLiteral("GIVEN"); // GIVEN, PENDING or REVOKED
};

} // namespace NorvexDemo
