// norvex-collector: a development statistics server.
//
//   norvex-collector serve [--bind ADDRESS] [--port N] (--db FILE | --store URL) [--error-code N]
//                          [--faults LIST [--seed N]] [--max-body BYTES] [--tls-cert FILE --tls-key FILE]
//                          [--token TOKEN] [--chart-js FILE] [--max-connections N] [--max-queued N]
//                          [--request-deadline MS] [--retry-after SECONDS] [--batch-packages N]
//                          [--batch-wait MS] [--max-per-address N] [--accept-keys LIST]
//                          [--accept-keys-file FILE] [--head-deadline MS]
//                          [--max-connections-per-address N]
//   norvex-collector report (--db FILE | --store URL) [--json] [--latest N]

#include "collector/CollectorServer.h"
#include "collector/ClickHouseStore.h"
#include "collector/EventStore.h"
#include "collector/RandomFaultPolicy.h"
#include "collector/Report.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Norvex::Collector;

namespace {

// The local time of day (HH:mm:ss.zzz) that starts every request's log line, written by hand:
// Qt's local time looks at the zone file and formats under a process-wide lock, for every
// request on every serving thread.
std::string TimeOfDay()
{
    // Seconds and milliseconds come from this one reading, so they belong to the same instant even
    // when a second turns over in between.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r() fills this caller's own tm, where localtime() would share one static buffer
    // between the serving threads.
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    // Room for the widest output the format allows: four ints of up to 11 characters, three
    // separators and the ending zero make 48. A real time takes 12 characters.
    char text[48];
    // The division cuts the nanoseconds down to whole milliseconds, 987654321 to 987, so the last
    // part stays within 000 to 999 and cannot spill into the seconds.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

// Printed by both UsageError() and ShowUsage(). The defaults and limits in it are plain text, not
// taken from the code, so a changed range or a new option in Serve() or ShowReport() has to be
// repeated here by hand.
constexpr char Usage[] =
    "usage:\n"
    "  norvex-collector serve [--bind ADDRESS] [--port N] (--db FILE | --store URL) [--error-code N]\n"
    "                         [--faults LIST [--seed N]] [--max-body BYTES]\n"
    "                         [--tls-cert FILE --tls-key FILE] [--token TOKEN] [--chart-js FILE]\n"
    "                         [--max-connections N] [--max-queued N] [--request-deadline MS]\n"
    "                         [--retry-after SECONDS] [--batch-packages N] [--batch-wait MS]\n"
    "                         [--max-per-address N] [--accept-keys LIST] [--accept-keys-file FILE]\n"
    "                         [--head-deadline MS] [--max-connections-per-address N]\n"
    "      Answers POST /get_settings.php with \"error_code=N\" (0 by default) and stores every\n"
    "      well-formed package posted to /index.php in the SQLite database FILE. Binds to\n"
    "      127.0.0.1:8787 by default; with --port 0 the system picks a free port. The bound port\n"
    "      is the first line on standard output. Stops on SIGINT or SIGTERM.\n"
    "      --faults misbehaves at random, for robustness runs (off by default). LIST is\n"
    "      NAME=VALUE,...: error, close and delay are the rates (0 to 1) at which package\n"
    "      requests get HTTP 500, have their connection closed before the answer, or are\n"
    "      answered only after delay-ms milliseconds (16000 by default, past the sender's\n"
    "      time-outs; the package is still stored). settings-error, settings-close and\n"
    "      settings-delay do the same for the settings request. --seed N (1 by default)\n"
    "      makes a run's decisions repeatable.\n"
    "      --max-body answers 413 to package bodies larger than BYTES (8 MiB by default, 512 MiB\n"
    "      at most), counted as they arrive, after chunking and gzip, deflate or br are undone.\n"
    "      --max-connections N (256) connections are served at once and --max-queued N (256)\n"
    "      more wait for a worker; beyond them a request is answered 503 with Retry-After\n"
    "      (--retry-after, 10 seconds), as is a package the store could not take.\n"
    "      --request-deadline MS (10000): a package body not complete by then gets 408.\n"
    "      --max-per-address N answers 503 to a package request from an address that has N\n"
    "      in progress already (no limit by default).\n"
    "      --head-deadline MS (5000): a request head not whole this long after its first byte\n"
    "      closes its connection unanswered; a connection beyond the bounds has at most a\n"
    "      second for it.\n"
    "      --max-connections-per-address N closes at once a connection from an address that\n"
    "      has N open already (no limit by default).\n"
    "      --accept-keys KEY,... and --accept-keys-file FILE (one key a line, # for comments)\n"
    "      name the product keys taken; both may be given. Requests of other keys get 403,\n"
    "      store nothing and are counted per key in the report (every key by default).\n"
    "      Packages arriving together are written together: at most --batch-packages N (256)\n"
    "      in one transaction or insert, a package waiting at most --batch-wait MS (2) for\n"
    "      others while another write is under way; each is answered 200 only once the write\n"
    "      holding it is done, and all of them 503 when it failed.\n"
    "      --tls-cert and --tls-key (PEM files: the certificate, then its chain, and the\n"
    "      unencrypted key) make it serve https instead of http.\n"
    "      The dashboard, a read-only web page with its JSON API under /api/, is at /.\n"
    "      --token TOKEN makes the page and the API ask for TOKEN (the ingest endpoints stay\n"
    "      open, as senders expect); an ADDRESS other than a loopback one requires it.\n"
    "      --chart-js FILE is the Chart.js the page draws with (by default the one of the\n"
    "      libjs-chart.js package); without it the page shows its tables only.\n"
    "      --store clickhouse://HOST:PORT/DATABASE[?cluster=NAME] stores into ClickHouse (PORT\n"
    "      is its HTTP port) instead of the SQLite database FILE; it creates the database and\n"
    "      the tables when missing. With a cluster, the tables are Distributed tables over\n"
    "      MergeTree tables named *_local on every shard. A package the store cannot take is\n"
    "      answered 503, so the sender keeps it.\n"
    "  norvex-collector report (--db FILE | --store URL) [--json] [--latest N]\n"
    "      Shows what the store holds: counts per event name and per product, the time range and the\n"
    "      latest N events (5 by default) with their parameters.\n";

// "1 package", "3 packages".
std::string Counted(long long n, const char* noun)
{
    // Only exactly 1 takes the bare noun, so zero reads "0 packages". The plural is made by adding
    // an s, so pass nouns that form it that way.
    return std::to_string(n) + ' ' + noun + (n == 1 ? "" : "s");
}

// Prints the message and the whole usage on standard error and returns the exit status 2, so
// callers can end with "return UsageError(...)". Failures that are not about the command line,
// such as a store that does not open, return 1 without the usage.
int UsageError(const std::string& message)
{
    std::cerr << "norvex-collector: " << message << "\n" << Usage;
    return 2;
}

// The address as the host of a URL: an IPv6 one in brackets, so the printed address opens.
std::string UrlHost(const std::string& address)
{
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// Asked for: on standard output, and no error.
int ShowUsage()
{
    std::cout << Usage;
    return 0;
}

// Options of the form --name VALUE or --name=VALUE; flags take no value. --help (or -h) in
// place of an option asks for the usage.
bool ParseOptions(int argc, char* argv[], const std::map<std::string, bool>& known,
                  std::map<std::string, std::string>& options, std::string& error)
{
    // Starts at 2 because argv[0] is the program and argv[1] the command that main() has already
    // matched.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const auto equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            // Kept apart from the value's text because --name= is a given but empty value. It must
            // not swallow the next argument, and the callers decide whether empty is acceptable.
            hasValue = true;
        }
        if (!hasValue && (arg == "--help" || arg == "-h")) {
            // Indexing alone creates the entry, with an empty value, for the callers to find with
            // count(). Parsing stops here with success, so arguments after --help are not looked
            // at, and callers must test for it before they demand other options.
            options["--help"];
            return true;
        }
        // The map holds every option of the command, with true for those that take a value.
        // Anything else is refused, including a stray argument without dashes.
        const auto option = known.find(arg);
        if (option == known.end()) {
            error = "unknown option " + arg;
            return false;
        }
        const bool takesValue = option->second;
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            // The next argument is taken as it stands, even if it begins with dashes: "--token
            // --port" makes "--port" the token. The increment keeps the loop from reading it again
            // as an option.
            value = argv[++i];
        } else if (!takesValue && hasValue) {
            error = arg + " takes no value";
            return false;
        }
        // A repeated option overwrites the earlier one, so the last wins. Flags are stored with an
        // empty value and are to be tested with count().
        options[arg] = value;
    }
    return true;
}

// 536870912 bytes. The usage text and the message for --max-body spell it as 512 MiB by hand, so a
// change here must be carried there.
constexpr long MostBodyBytes = 512L * 1024 * 1024;

// Reads a whole decimal number from low to high, both included. The number is written even when
// the result is false, for instance with a value out of range, so callers use it only after true.
bool ParseNumber(const std::string& text, long low, long high, long& number)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol() reports overflow only through errno and does not reset it on success, so a value
    // left by an earlier call would make a good number fail.
    errno = 0;
    number = std::strtol(text.c_str(), &end, 10);
    // The end pointer must have reached the closing zero, which refuses "80x" and "x" alike;
    // strtol() on its own would read 80 from the first and 0 from the second.
    return errno == 0 && end && *end == '\0' && number >= low && number <= high;
}

// Decides whether Serve() may run without a token. It works on the text alone and looks up no
// names, so any host name other than localhost counts as reachable from outside and needs a token.
bool IsLoopback(const std::string& address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return address == "localhost";
}

// The SQLite file of --db or the ClickHouse of --store; exactly one of them.
std::unique_ptr<StatisticsStore> OpenStore(std::map<std::string, std::string>& options, StatisticsStore::OpenMode mode,
                                           std::string& where, int& failure)
{
    // Set to an exit status on each path that returns null: 2 for a bad command line, 1 for a
    // store that did not open. Callers return it as it is when they get no store.
    failure = 0;
    const bool sqlite = options.count("--db") != 0;
    const bool clickhouse = options.count("--store") != 0;
    // The two being equal covers both wrong cases at once, neither given and both given. The empty
    // values are caught here too, since --db= passes the parser.
    if (sqlite == clickhouse || (sqlite && options["--db"].empty()) || (clickhouse && options["--store"].empty())) {
        failure = UsageError("give --db FILE or --store URL");
        return nullptr;
    }
    if (sqlite) {
        auto store = std::make_unique<EventStore>();
        where = options["--db"];
        // The argument's bytes are in the locale's encoding, so fromLocal8Bit() is what turns a
        // file name with other than ASCII letters into the right QString.
        if (!store->Open(QString::fromLocal8Bit(options["--db"].c_str()), mode)) {
            std::cerr << "norvex-collector: " << store->LastError().toStdString() << "\n";
            failure = 1;
            return nullptr;
        }
        return store;
    }
    ClickHouseAddress address;
    QString error;
    // The URL is taken apart before a store is made, so a malformed one ends as a usage error with
    // status 2, while a well-formed one that cannot be opened ends below with status 1.
    if (!ClickHouseStore::ParseUrl(QString::fromStdString(options["--store"]), address, error)) {
        failure = UsageError("--store: " + error.toStdString());
        return nullptr;
    }
    auto store = std::make_unique<ClickHouseStore>();
    where = options["--store"];
    if (!store->Open(address, mode)) {
        std::cerr << "norvex-collector: " << store->LastError().toStdString() << "\n";
        failure = 1;
        return nullptr;
    }
    return store;
}

// Runs the server from start to stop and returns the process's exit status. The order matters:
// options are checked first, then the signals are blocked, then the store is opened, the port
// bound and the serving thread started. This thread then only waits for a signal, and the closing
// counts are printed after serving has ended.
int Serve(int argc, char* argv[])
{
    std::map<std::string, std::string> options;
    std::string error;
    if (!ParseOptions(argc, argv,
                      {{"--bind", true},
                       {"--port", true},
                       {"--db", true},
                       {"--store", true},
                       {"--error-code", true},
                       {"--faults", true},
                       {"--seed", true},
                       {"--max-body", true},
                       {"--tls-cert", true},
                       {"--tls-key", true},
                       {"--token", true},
                       {"--chart-js", true},
                       {"--max-connections", true},
                       {"--max-queued", true},
                       {"--request-deadline", true},
                       {"--retry-after", true},
                       {"--batch-packages", true},
                       {"--batch-wait", true},
                       {"--max-per-address", true},
                       {"--head-deadline", true},
                       {"--max-connections-per-address", true},
                       {"--accept-keys", true},
                       {"--accept-keys-file", true}},
                      options, error))
        return UsageError(error);
    // Comes before the demand for a store, so that "serve --help" works alone.
    if (options.count("--help"))
        return ShowUsage();
    // Catches only the case of neither, with a message that names the command. Both together, or
    // an empty value, are left to OpenStore().
    if (!options.count("--db") && !options.count("--store"))
        return UsageError("serve needs --db FILE or --store URL");

    CollectorConfig config;
    // Shared by the numeric options below. Each block copies it into the config only after its own
    // range check, and the range is also what makes the narrowing casts lossless. An option that
    // is not given leaves the config's default alone.
    long number = 0;
    if (options.count("--bind")) {
        if (options["--bind"].empty())
            return UsageError("--bind needs an address");
        config.bindAddress = options["--bind"];
    }
    if (options.count("--port")) {
        if (!ParseNumber(options["--port"], 0, 65535, number))
            return UsageError("--port takes a number from 0 to 65535");
        config.port = static_cast<int>(number);
    }
    if (options.count("--error-code")) {
        // A sender reads one or two digits after "error_code=".
        if (!ParseNumber(options["--error-code"], 0, 99, number))
            return UsageError("--error-code takes a number from 0 to 99");
        config.errorCode = static_cast<int>(number);
    }

    if (options.count("--max-body")) {
        // A body is read as one Qt string of twice its size, which holds at most 2 GiB.
        if (!ParseNumber(options["--max-body"], 1, MostBodyBytes, number))
            return UsageError("--max-body takes a number of bytes from 1 to " + std::to_string(MostBodyBytes)
                              + " (512 MiB)");
        config.maxBodyBytes = static_cast<std::size_t>(number);
    }

    if (options.count("--max-connections")) {
        if (!ParseNumber(options["--max-connections"], 1, 100000, number))
            return UsageError("--max-connections takes a number from 1 to 100000");
        config.maxConnections = static_cast<std::size_t>(number);
    }
    if (options.count("--max-queued")) {
        // Zero is accepted, so a server may be set to have no waiting connections, whereas
        // --max-connections above needs at least 1.
        if (!ParseNumber(options["--max-queued"], 0, 1000000, number))
            return UsageError("--max-queued takes a number from 0 to 1000000");
        config.maxQueued = static_cast<std::size_t>(number);
    }
    if (options.count("--request-deadline")) {
        if (!ParseNumber(options["--request-deadline"], 100, 3600000, number))
            return UsageError("--request-deadline takes milliseconds from 100 to 3600000");
        config.requestDeadline = std::chrono::milliseconds(number);
    }
    if (options.count("--retry-after")) {
        if (!ParseNumber(options["--retry-after"], 1, 86400, number))
            return UsageError("--retry-after takes seconds from 1 to 86400");
        config.retryAfterSeconds = static_cast<int>(number);
    }
    if (options.count("--max-per-address")) {
        if (!ParseNumber(options["--max-per-address"], 0, 100000, number))
            return UsageError("--max-per-address takes a number from 0 to 100000");
        config.maxPerAddress = static_cast<std::size_t>(number);
    }
    if (options.count("--head-deadline")) {
        if (!ParseNumber(options["--head-deadline"], 100, 600000, number))
            return UsageError("--head-deadline takes milliseconds from 100 to 600000");
        config.headDeadline = std::chrono::milliseconds(number);
    }
    if (options.count("--max-connections-per-address")) {
        if (!ParseNumber(options["--max-connections-per-address"], 0, 100000, number))
            return UsageError("--max-connections-per-address takes a number from 0 to 100000");
        config.maxConnectionsPerAddress = static_cast<std::size_t>(number);
    }
    // The list and the file add to the same acceptedKeys, so the two options can be combined. A
    // bad list is a usage error with status 2, while a file that cannot be taken ends with status
    // 1 and without the usage text.
    if (options.count("--accept-keys") && !config.acceptedKeys.AddList(options["--accept-keys"], error))
        return UsageError("--accept-keys: " + error);
    if (options.count("--accept-keys-file")) {
        if (options["--accept-keys-file"].empty())
            return UsageError("--accept-keys-file needs a file");
        if (!config.acceptedKeys.AddFile(QString::fromLocal8Bit(options["--accept-keys-file"].c_str()), error)) {
            std::cerr << "norvex-collector: --accept-keys-file: " << error << "\n";
            return 1;
        }
    }
    if (options.count("--batch-packages")) {
        if (!ParseNumber(options["--batch-packages"], 1, 100000, number))
            return UsageError("--batch-packages takes a number from 1 to 100000");
        config.batchPackages = static_cast<std::size_t>(number);
    }
    if (options.count("--batch-wait")) {
        if (!ParseNumber(options["--batch-wait"], 0, 10000, number))
            return UsageError("--batch-wait takes milliseconds from 0 to 10000");
        config.batchWait = std::chrono::milliseconds(number);
    }

    // A map counts a key as 0 or 1, so the counts differ exactly when one of the pair is given
    // without the other. Past this test, checking for the certificate alone is enough.
    if (options.count("--tls-cert") != options.count("--tls-key"))
        return UsageError("--tls-cert and --tls-key go together");
    if (options.count("--tls-cert")) {
        if (options["--tls-cert"].empty() || options["--tls-key"].empty())
            return UsageError("--tls-cert and --tls-key need a file each");
        config.tlsCertificate = options["--tls-cert"];
        config.tlsKey = options["--tls-key"];
    }

    if (options.count("--token")) {
        // An empty token means "no token" in the tests below and in the start message, so --token=
        // is refused instead of quietly leaving the dashboard open.
        if (options["--token"].empty())
            return UsageError("--token needs a value");
        config.dashboard.token = options["--token"];
    }
    // The page shows what every host sent; beyond this machine only those with the token see it.
    if (!IsLoopback(config.bindAddress) && config.dashboard.token.empty())
        return UsageError("--bind " + config.bindAddress + " is reachable from other machines: give --token TOKEN");
    if (options.count("--chart-js"))
        config.dashboard.chartJsPath = QString::fromLocal8Bit(options["--chart-js"].c_str());

    // Stays null without --faults. The later tests of this pointer decide whether a fault log is
    // set, whether the start message mentions faults and whether a summary is printed at the end.
    std::shared_ptr<RandomFaultPolicy> faults;
    if (options.count("--faults")) {
        FaultRates packageFaults;
        FaultRates settingsFaults;
        std::chrono::milliseconds delay = RandomFaultPolicy::DefaultDelay;
        if (!RandomFaultPolicy::Parse(options["--faults"], packageFaults, settingsFaults, delay, error))
            return UsageError("--faults: " + error);
        unsigned long long seed = 1;
        if (options.count("--seed")) {
            // Parsed apart from ParseNumber() because a seed may use the full unsigned range,
            // beyond what a long holds.
            const std::string& text = options["--seed"];
            char* end = nullptr;
            errno = 0;
            // strtoull() accepts "-1" and wraps it round to 18446744073709551615, so a leading
            // minus is refused by hand. In that case, and for an empty text, strtoull() is not
            // called and end stays null, which is why the test below asks about the text before it
            // reads *end.
            seed = text.empty() || text[0] == '-' ? 0 : std::strtoull(text.c_str(), &end, 10);
            if (text.empty() || text[0] == '-' || errno != 0 || !end || *end != '\0')
                return UsageError("--seed takes a non-negative number");
        }
        faults = std::make_shared<RandomFaultPolicy>(packageFaults, settingsFaults, delay, seed);
    } else if (options.count("--seed")) {
        // A seed without faults would have no effect, so it is refused rather than ignored.
        return UsageError("--seed goes with --faults");
    }

    // The signals are taken by sigwait() below; every thread started from here on inherits
    // the blocked mask, so no worker is ever interrupted by them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Not meant for the user: the serving thread sends this one to the process to end the wait
    // below. It must be blocked like the others, since its default action would end the process.
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection that the other side has closed raises SIGPIPE, which by default ends
    // the process. Ignored, it leaves the write to fail with EPIPE, so one lost client does not
    // take the server down.
    std::signal(SIGPIPE, SIG_IGN);

    std::string where;
    int failure = 0;
    // Declared before the server, which works on *store by reference, so it is destroyed after the
    // server.
    const std::unique_ptr<StatisticsStore> store = OpenStore(options, StatisticsStore::OpenMode::CreateOrOpen, where, failure);
    if (!store)
        return failure;

    CollectorServer server(*store, config, faults);
    std::mutex logMutex;
    const auto requestLog = [&logMutex](const std::string& line) {
        // Made whole first and written at once: the standard error stream writes each piece
        // on its own, and every request's thread waits here for the others'.
        const std::string text = "[" + TimeOfDay() + "] " + line + "\n";
        std::lock_guard<std::mutex> lock(logMutex);
        std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cerr.flush();
    };
    // Set before Bind() and Run(), so the log is in place when the first request arrives.
    server.SetRequestLog(requestLog);
    if (faults)
        faults->SetLog(requestLog);

    // The port returned is the one to print, as it differs from config.port when that is 0. A
    // negative value means failure, with the reason in LastError().
    const int port = server.Bind();
    if (port < 0) {
        std::cerr << "norvex-collector: " << server.LastError().toStdString() << "\n";
        return 1;
    }
    // Scripts that asked for port 0 read this line to learn where to send.
    std::cout << port << std::endl;
    std::cerr << "norvex-collector: serving " << (config.tlsCertificate.empty() ? "http" : "https")
              << "://" << UrlHost(config.bindAddress) << ":" << port << " into "
              << where << "; settings answer error_code=" << config.errorCode
              << (config.acceptedKeys.Restricts()
                      ? "; accepting " + Counted(static_cast<long long>(config.acceptedKeys.Size()), "product key")
                      : std::string())
              << (faults ? "; injecting faults " + options["--faults"] : std::string()) << "; stop with Ctrl-C"
              << std::endl;
    // Says only that a token is asked for, and does not print the token itself into the log.
    std::cerr << "norvex-collector: dashboard at " << (config.tlsCertificate.empty() ? "http" : "https")
              << "://" << UrlHost(config.bindAddress) << ":" << port << "/"
              << (config.dashboard.token.empty() ? "" : " (asks for the token)") << std::endl;

    // A plain bool is enough although two threads use it: the serving thread writes it, and this
    // one reads it only after join(), which orders the two.
    bool served = true;
    std::thread serving([&server, &served] {
        served = server.Run();
        // Wake the main thread also when serving ended without a signal.
        ::kill(::getpid(), SIGUSR1);
    });

    int received = 0;
    // Blocked signals stay pending, so one that arrives before this call, even from a Run() that
    // failed at once, is not lost. Which signal it was does not matter: each leads to the same
    // stop.
    sigwait(&signals, &received);
    // Also reached when Run() has already returned by itself and sent SIGUSR1. After a SIGINT or
    // SIGTERM, this is what makes Run() return, without which join() would wait forever.
    server.Stop();
    // Must come before served and the counters are read, so that the totals below are those of a
    // finished run.
    serving.join();
    if (!served) {
        std::cerr << "norvex-collector: " << server.LastError().toStdString() << "\n";
        return 1;
    }
    std::cerr << "norvex-collector: stopped; stored " << Counted(server.StoredPackages(), "package") << " with "
              << Counted(server.StoredEvents(), "event") << std::endl;
    std::cerr << "norvex-collector: wrote them in " << Counted(server.Batches(), "write") << "; answered "
              << Counted(server.OverloadAnswers(), "request") << " 503 for overload" << std::endl;
    // Printed only when there is something to tell; the two counts share one line, so one of them
    // may read "0 connections".
    if (server.LateHeads() > 0 || server.ClosedUnread() > 0)
        std::cerr << "norvex-collector: closed " << Counted(server.LateHeads(), "connection")
                  << " whose request head was not whole in time and " << Counted(server.ClosedUnread(), "connection")
                  << " unread (no room, or too many from one address)" << std::endl;
    // The same test as in the start message, so the count of refusals appears only in runs that
    // announced a restricted set of keys.
    if (config.acceptedKeys.Restricts())
        std::cerr << "norvex-collector: refused " << Counted(server.RefusedRequests(), "request")
                  << " of product keys not accepted" << std::endl;
    if (faults)
        std::cerr << "norvex-collector: injected " << faults->Summary() << std::endl;
    return 0;
}

// Opens the store, loads the report from it and prints it once, with the exit statuses of Serve():
// 2 for a bad command line, 1 for a failure, 0 otherwise.
int ShowReport(int argc, char* argv[])
{
    std::map<std::string, std::string> options;
    std::string error;
    if (!ParseOptions(argc, argv, {{"--db", true}, {"--store", true}, {"--json", false}, {"--latest", true}}, options,
                      error))
        return UsageError(error);
    if (options.count("--help"))
        return ShowUsage();
    if (!options.count("--db") && !options.count("--store"))
        return UsageError("report needs --db FILE or --store URL");
    // The default survives only when --latest is absent, since ParseNumber() overwrites it. Zero
    // is allowed, and the upper limit of 1000000 keeps the cast to int below lossless.
    long latest = 5;
    if (options.count("--latest") && !ParseNumber(options["--latest"], 0, 1000000, latest))
        return UsageError("--latest takes a number from 0 to 1000000");

    std::string where;
    int failure = 0;
    // Asks for ExistingOnly where Serve() asks for CreateOrOpen, as a report has use only for a
    // store that is already there.
    const std::unique_ptr<StatisticsStore> store = OpenStore(options, StatisticsStore::OpenMode::ExistingOnly, where, failure);
    if (!store)
        return failure;
    Report report;
    if (!report.Load(*store, static_cast<int>(latest))) {
        std::cerr << "norvex-collector: " << report.Error().toStdString() << "\n";
        return 1;
    }
    // The JSON is printed without the heading that the text form gets, so standard output can be
    // handed straight to a JSON reader.
    if (options.count("--json")) {
        std::cout << report.Json().toStdString();
    } else {
        // OpenStore() has made sure that exactly one of the two options was given, so testing --db
        // alone tells which kind of store it is.
        std::cout << (options.count("--db") ? "Collector database " : "Collector store ") << where << "\n"
                  << report.Text();
    }
    return 0;
}

} // namespace

// Picks the command by the first argument and returns its result as the exit status. The commands
// get argc and argv unchanged and skip the first two entries themselves.
int main(int argc, char* argv[])
{
    // The test of argc matters because argv[1] is a null pointer when no argument is given, and a
    // std::string must not be made from one.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "serve")
        return Serve(argc, argv);
    if (command == "report")
        return ShowReport(argc, argv);
    if (command == "--help" || command == "-h" || command == "help")
        return ShowUsage();
    // Ends with status 2 and the usage on standard error, whereas help that was asked for goes to
    // standard output with status 0, so scripts can tell the two apart.
    return UsageError(command.empty() ? "a command is needed" : "unknown command " + command);
}
