// A product's host, built only against the installed package (or the tree added as a
// subproject): it includes every installed header and calls every entry point the library
// documents, so a header that declares what the library does not export fails to link here.
//   consumer <expected sender program> <library file>

#ifdef NORVEX_ALL_HEADERS
#include NORVEX_ALL_HEADERS
#endif

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"
#include "foundation/AppLocations.h"
#include "foundation/ILoggerFactory.h"
#include "foundation/Version.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts failed checks over the whole run; main turns any value other than zero into exit status
// 1.
int g_failures = 0;

// Reports a failed condition and carries on, so one run shows as many failures as it can reach. It
// does not stop the caller, so code that goes on to use a checked pointer has to test it again
// itself.
void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "consumer: FAILED: %s\n", what);
        ++g_failures;
    }
}

// Keeps the text of each message and drops its level and location. IsEnabled accepts every level,
// so no line is held back as too detailed.
class CountingLogger : public Norvex::App::ILogger
{
public:
    void Log(int, const std::string& message, const Norvex::App::LogLocation&) override
    {
        lines.push_back(message);
    }
    bool IsEnabled(int) const override { return true; }

    std::vector<std::string> lines;
};

class CountingLoggerFactory : public Norvex::App::ILoggerFactory
{
public:
    // Ignores the name and level and hands out the one shared logger, so the test can read through
    // the factory whatever was logged under any name.
    std::shared_ptr<Norvex::App::ILogger> CreateLogger(const std::string&, int) override
    {
        return logger;
    }

    std::shared_ptr<CountingLogger> logger = std::make_shared<CountingLogger>();
};

void UseVersionHelpers()
{
    using namespace Norvex::Core;
    // Five parts are parsed and the shrink to four drops the last: 2.1.0.5.9 becomes 2.1.0.5.
    const Version version = Util::ShrinkVersion(Util::VersionFromString("2.1.0.5.9", "."), 4);
    Check(version == Version({2, 1, 0, 5}), "VersionFromString and ShrinkVersion");
    // A version with fewer parts than the requested detail is filled up with zeros, so {2, 1}
    // prints as four parts.
    Check(Norvex::Util::VersionToString(Version{2, 1}, Util::DetailBuild, QStringLiteral(".")) == "2.1.0.0",
          "VersionToString");
}

// Checks the lookup in three states: as installed, overridden, and restored. self is the path of
// this running program, a path that differs from the sender's and so shows whether the override
// took effect.
void UseAppLocations(const std::string& expectedSender, const std::string& self)
{
    const auto& locations = Norvex::Core::AppLocations::GetLocations();
    const Norvex::ioPath sender = locations.ResolveComponent("NorvexStatistics");
    std::fprintf(stderr, "consumer: the library finds its sender at %s\n", sender.utf8string().c_str());
    Check(sender.utf8string() == expectedSender, "the sender is found where the package installed it");
    // A path that is already resolved has to come back unchanged.
    Check(locations.ResolveExecutable(sender).utf8string() == sender.utf8string(), "ResolveExecutable");

    // The program it found runs with the library it was installed with: without a command
    // line it refuses with its own exit code, not the loader's.
    Check(QProcess::execute(QString::fromStdString(sender.utf8string()), {}) == 1,
          "the sender program starts and refuses an empty command line");

    // The registration is static, yet it has to show through the locations reference obtained
    // before it was made.
    Norvex::Core::AppLocations::RegisterComponent("NorvexStatistics", self);
    Check(locations.ResolveComponent("NorvexStatistics").utf8string() == self, "RegisterComponent wins");
    // Takes the override back. It belongs to the process and not to this function, so leaving it
    // would make later lookups of the sender find this program instead.
    Norvex::Core::AppLocations::RegisterComponent("NorvexStatistics", std::string());
    Check(locations.ResolveComponent("NorvexStatistics").utf8string() == expectedSender,
          "RegisterComponent with an empty path forgets");
}

// A loopback port of our own that refuses connections: bound, never listening. The sender the
// tracker starts gives up on it at once, and nothing leaves the machine.
class RefusingPort
{
public:
    // The port in the zeroed address is 0, which asks the system for any free port; getsockname
    // then reads back the one it chose. If a step fails, m_port stays 0 and the caller's check
    // reports it.
    RefusingPort()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) == 0
            && ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    // The port stays reserved for as long as the object lives, so no other program can start
    // listening on it meanwhile.
    ~RefusingPort()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    // A copy would close the same descriptor a second time.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int Port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

// Takes the tracker through its whole life in order: refused before Initialize, two documents
// written, then shut down. The later checks depend on the state the earlier calls leave behind.
void UseTracker(const std::string& libraryFile)
{
    using Norvex::Tracking::IApplicationTracker;
    boost::intrusive_ptr<IApplicationTracker> tracker =
        Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    Check(tracker && tracker->GetRefCount() >= 1, "NorvexApplicationTracker::GetInstance");

    // A host that loads the library at run time reaches the same singleton.
    void* library = ::dlopen(libraryFile.c_str(), RTLD_NOW);
    // RTLD_NOW resolves the library's symbols during the load, so a missing one fails here and not
    // at a later call.
    Check(library != nullptr, "dlopen of the installed library");
    if (library) {
        using GetInstanceFunction = IApplicationTracker* (*)();
        auto getInstance = reinterpret_cast<GetInstanceFunction>(::dlsym(library, "GetInstance"));
        Check(getInstance != nullptr, "the C GetInstance is exported");
        if (getInstance)
            Check(getInstance() == tracker.get(), "the C GetInstance gives the same tracker");
    }

    Check(!tracker->IsInitialized() && !tracker->TrackEvent("NotYet", {}), "nothing is tracked before Initialize");
    auto factory = std::make_shared<CountingLoggerFactory>();
    // Declared before Initialize and alive until the function returns, so the port still refuses
    // connections while Deinitialize waits for the sender.
    const RefusingPort server;
    Check(server.Port() != 0, "a refusing loopback port");
    // Deinitialize waits for the sender, which finds no server and leaves the documents.
    const std::string settings = "#PRODUCT_KEY=consumer-key#PRODUCT_NAME=Consumer#USER_ID=someone#"
                                 "NXSM_SERVER_URL=http://127.0.0.1:" + std::to_string(server.Port())
                                 + "#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE#";
    // The product key in the settings and the version given here become the two folder levels
    // looked up below, consumer-key/2.1.0.5.
    Check(tracker->Initialize(settings, Norvex::Core::Version{2, 1, 0, 5}, "consumer", "", factory),
          "Initialize");
    tracker->AddParametersForAllTrackEvent({{"BUILD_NAME", "Consumer Build"}});
    Check(tracker->TrackEvent("ExportDone", {{"format", "mp4"}}), "TrackEvent");
    Check(tracker->TrackException("Crash", "where", "save"), "TrackException");
    Check(Norvex::Tracking::NorvexSoftwareStatisticsManager::Instance() != nullptr, "the manager exists");

    // CacheLocation contains the application name, so main has to set that name before this
    // function runs.
    const QDir folder(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                      + QStringLiteral("/consumer-key/2.1.0.5"));
    // One document comes from TrackEvent and one from TrackException. The count covers every XML
    // file in the folder, so it must hold none when the test starts.
    Check(folder.entryList({QStringLiteral("*.xml")}, QDir::Files).size() == 2, "two documents in the cache");
    Check(!factory->logger->lines.empty(), "the host's logger gets the manager's lines");

    Check(tracker->Deinitialize() && !tracker->IsInitialized(), "Deinitialize");
    Check(Norvex::Tracking::NorvexSoftwareStatisticsManager::Instance() == nullptr, "the manager is gone");
    // Gives back only the reference taken by dlopen. The tracker pointer is released later, when
    // the function returns, and still needs the library loaded.
    if (library)
        ::dlclose(library);
}

void UseStatisticsManagers()
{
    using namespace Norvex::Tracking;
    {
        // Held from Initialize to FreeInstance, so that code taking the same guard on another
        // thread cannot replace or free the instance in between. The block ends before the
        // delivery object is used, which releases the guard first.
        std::lock_guard<std::recursive_mutex> lock(NorvexSoftwareStatisticsManager::Guard());
        NorvexSoftwareStatisticsInitParams params;
        params.productKey = QStringLiteral("consumer-direct");
        params.productVersion = QStringLiteral("1.0.0.0");
        NorvexProxySettings proxy;
        NorvexSoftwareStatisticsManager* manager = NorvexSoftwareStatisticsManager::Initialize(params, proxy, nullptr);
        Check(manager && NorvexSoftwareStatisticsManager::Instance() == manager, "the manager's Initialize");
        if (manager)
            manager->SetDumpFilePath(QString());
        // The manager pointer is dead after this call; only Instance may be asked.
        NorvexSoftwareStatisticsManager::FreeInstance();
        Check(NorvexSoftwareStatisticsManager::Instance() == nullptr, "FreeInstance");
    }

    // The sender program's delivery object, as the sender drives it.
    StatisticsManager delivery;
    // Set by the signal, which may arrive while process is still running. Quitting a loop that has
    // not started has no effect, so without this flag the wait below would last until its timeout.
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&delivery, &StatisticsManager::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    // Only the program name is passed, with the null that ends an argv, so the command line lacks
    // everything else.
    char name[] = "NorvexStatistics";
    char* argv[] = {name, nullptr};
    delivery.process(1, argv);
    if (!finished) {
        // Limits the wait to ten seconds; on a timeout finished stays false and the check fails
        // instead of the program hanging.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    Check(finished && delivery.RunOutcome() == StatisticsManager::Outcome::BadCommandLine,
          "StatisticsManager refuses an incomplete command line");
}

} // namespace

// Exit status 2 means wrong usage, 1 a failed check and 0 success.
int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer <expected sender program> <library file>\n");
        return 2;
    }
    // Has to exist before the path lookup, the child process and the event loops used below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("norvex-consumer"));

    UseVersionHelpers();
    UseAppLocations(argv[1], QCoreApplication::applicationFilePath().toStdString());
    UseTracker(argv[2]);
    UseStatisticsManagers();

    if (g_failures != 0)
        return 1;
    std::puts("consumer: every entry point links and works");
    return 0;
}
