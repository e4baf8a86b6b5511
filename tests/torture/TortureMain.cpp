// norvex-torture: proves that every event the tracker accepted reaches the server while the
// server misbehaves, sender programs and hosts are killed and the server is restarted.
//
//   norvex-torture [--long] [--hosts K] [--events M] [--seconds S] [--reinit-ms T]
//                  [--host-kills N] [--no-sender-kills] [--no-disk-full] [--faults LIST] [--seed N] [--work DIR]
//                  [--keep] [--verbose] [--poison-oversized N] [--poison-refused N] [--pipe-host-events N]
//                  [--clickhouse PROGRAM]
//
// Without --long it is the short run (4 hosts x 250 events over 30 s, about a minute in all);
// --long starts from 8 hosts x 10000 events over 600 s with 3 host kills. It prints one line
// of figures and exits 0 only when no acknowledged event is lost, none is counted twice and
// no document is left.
// Its last phase writes poison documents (N above the senders' read limit, N above the
// collector's body limit of that phase, refused with 413) and runs a host whose standard
// error is a pipe nobody reads; every poison document must end in rejected/.
// With --clickhouse the collector stores into a clickhouse-server (PROGRAM) the run starts
// for itself, which is killed and started again while the hosts track, as the collector is
// restarted; with "none" for PROGRAM the run is skipped, with exit code 77.

#include "TortureRun.h"

#include <QCoreApplication>

#include <iostream>

namespace {

const char Usage[] =
    "usage: norvex-torture [--long] [--hosts K] [--events M] [--seconds S] [--reinit-ms T]\n"
    "                      [--host-kills N] [--no-sender-kills] [--no-disk-full] [--faults LIST] [--seed N]\n"
    "                      [--work DIR] [--keep] [--verbose] [--poison-oversized N] [--poison-refused N]\n"
    "                      [--pipe-host-events N] [--clickhouse PROGRAM]\n"
    "  --faults      the collector's fault list (see norvex-collector --help); \"none\" for no faults\n"
    "  --clickhouse  store into a clickhouse-server run by PROGRAM, killed and restarted mid-run;\n"
    "                \"none\" (no clickhouse-server installed) skips the run (exit code 77)\n";

int UsageError(const QString& message)
{
    std::cerr << "norvex-torture: " << message.toStdString() << "\n" << Usage;
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();

    NorvexTorture::TortureOptions options;
    if (arguments.contains(QStringLiteral("--long"))) {
        options.hosts = 8;
        options.events = 10000;
        options.seconds = 600;
        options.hostKills = 3;
    }
    for (int i = 1; i < arguments.size(); ++i) {
        const QString option = arguments[i];
        if (option == QLatin1String("--long"))
            continue;
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            std::cout << Usage;
            return 0;
        }
        if (option == QLatin1String("--keep")) {
            options.keep = true;
            continue;
        }
        if (option == QLatin1String("--verbose")) {
            options.verbose = true;
            continue;
        }
        if (option == QLatin1String("--no-sender-kills")) {
            options.senderKills = false;
            continue;
        }
        if (option == QLatin1String("--no-disk-full")) {
            options.diskFull = false;
            continue;
        }
        if (i + 1 >= arguments.size())
            return UsageError(option + QStringLiteral(" needs a value"));
        const QString value = arguments[++i];
        bool ok = true;
        if (option == QLatin1String("--hosts"))
            options.hosts = value.toInt(&ok);
        else if (option == QLatin1String("--events"))
            options.events = value.toInt(&ok);
        else if (option == QLatin1String("--seconds"))
            options.seconds = value.toDouble(&ok);
        else if (option == QLatin1String("--reinit-ms"))
            options.reinitMs = value.toInt(&ok);
        else if (option == QLatin1String("--host-kills"))
            options.hostKills = value.toInt(&ok);
        else if (option == QLatin1String("--poison-oversized"))
            options.poisonOversized = value.toInt(&ok);
        else if (option == QLatin1String("--poison-refused"))
            options.poisonRefused = value.toInt(&ok);
        else if (option == QLatin1String("--pipe-host-events"))
            options.pipeHostEvents = value.toInt(&ok);
        else if (option == QLatin1String("--seed"))
            options.seed = value.toULongLong(&ok);
        else if (option == QLatin1String("--faults"))
            options.faults = value == QLatin1String("none") ? QString() : value;
        else if (option == QLatin1String("--work"))
            options.workDir = value;
        else if (option == QLatin1String("--clickhouse")) {
            options.clickhouse = true;
            options.clickhouseServer = value == QLatin1String("none") ? QString() : value;
        }
        else
            return UsageError(QStringLiteral("unknown option ") + option);
        if (!ok)
            return UsageError(option + QStringLiteral(" takes a number"));
    }
    if (options.hosts < 1 || options.events < 1 || options.seconds < 0 || options.hostKills < 0
        || options.hostKills >= options.hosts || options.poisonOversized < 0 || options.poisonRefused < 0
        || options.pipeHostEvents < 0)
        return UsageError(QStringLiteral("needs at least 1 host and 1 event, and fewer host kills than hosts"));

    NorvexTorture::TortureRun run(options);
    return run.Run();
}
