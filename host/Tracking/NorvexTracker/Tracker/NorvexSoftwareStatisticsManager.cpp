#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"
#include "Tracking/NorvexTracker/Tracker/LocalTimeText_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManagerSender_p.h"
#include "Tracking/NorvexTracker/Tracker/PendingStore_p.h"
#include "Tracking/NorvexTracker/Tracker/RepeatedFailure_p.h"
#include "Tracking/NorvexTracker/Tracker/SenderLaunch_p.h"
#include "Tracking/NorvexTracker/Tracker/SenderLaunchQueue_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/SenderRunLock_p.h"
#include "Tracking/NorvexTracker/Tracker/ServerAddress_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"
#include "foundation/AppLocations.h"
#include "foundation/LogLocation.h"

#include <QDateTime>
#include <QDir>
#include <QMetaObject>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <glog/logging.h>

#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>

namespace Norvex::Tracking {

namespace {

constexpr int LogLevel = 2;
constexpr char LoggerName[] = "app.tracking.manager";
constexpr char SenderComponent[] = "NorvexStatistics";
constexpr char TrackCustomEventFunction[] =
    "Norvex::Tracking::NorvexSoftwareStatisticsManager::TrackCustomEvent";
constexpr char SendEventsFunction[] = "Norvex::Tracking::NorvexSoftwareStatisticsManager::SendEvents";
constexpr char ConsentFunction[] = "Norvex::Tracking::NorvexSoftwareStatisticsManager::SetConsent";
constexpr char ConstructorFunction[] =
    "Norvex::Tracking::NorvexSoftwareStatisticsManager::NorvexSoftwareStatisticsManager";
constexpr char SettingErrorFunction[] = "Norvex::Tracking::NorvexSoftwareStatisticsManager::ReportSettingError";
// How often documents that a sender held during a revocation are looked at again.
constexpr int PurgeRetryMs = 1000;

QString SenderProgram()
{
    const Norvex::Core::AppLocations& locations = Norvex::Core::AppLocations::GetLocations();
    const Norvex::ioPath component = locations.ResolveComponent(SenderComponent);
    return QString::fromStdString(locations.ResolveExecutable(component).utf8string());
}

// The line that reports a launch. Waiting, only exit code 0 is a finished run; a crash, a
// failed start and every other exit code are failures, and a program still running at the
// deadline is reported as such: it goes on by itself, and how it ends is not known here.
// Detached, starting is all that is observed.
std::string RunSender(const QString& program,
                      const QStringList& arguments,
                      const QStringList& environment,
                      NorvexSoftwareStatisticsInitParams::WaitForSend wait)
{
    const bool waiting = wait == NorvexSoftwareStatisticsInitParams::Wait;
    const SenderLaunch::Outcome outcome =
        SenderLaunch::Run(program, arguments, waiting ? SenderLaunch::WaitDeadlineMs : -1, environment);
    switch (outcome.result) {
    case SenderLaunch::Result::Started:
        return "Send cached events";
    case SenderLaunch::Result::Exited:
        return outcome.exitCode == 0 ? "Send cached events" : "Fail send cached events!";
    case SenderLaunch::Result::StillRunning:
        return "Stopped waiting for the sender after " + std::to_string(SenderLaunch::WaitDeadlineMs / 1000)
            + " s; it goes on delivering by itself";
    case SenderLaunch::Result::NotStarted:
    case SenderLaunch::Result::Crashed:
        break;
    }
    return "Fail send cached events!";
}

} // namespace

namespace {

// Lost events are told on both channels: the host's log may be off, and glog is where the
// library's other errors go.
void LogTrouble(Norvex::App::ILogger* logger, const QString& message, const Norvex::App::LogLocation& where)
{
    const std::string text = message.toStdString();
    LOG(ERROR) << text;
    if (logger && logger->IsEnabled(LogLevel))
        logger->Log(LogLevel, text, where);
}

} // namespace

NorvexSoftwareStatisticsManager* NorvexSoftwareStatisticsManager::s_instance = nullptr;

std::recursive_mutex& NorvexSoftwareStatisticsManager::Guard()
{
    // Deliberately never destroyed: trackers released during static destruction still lock it.
    static std::recursive_mutex* const guard = new std::recursive_mutex;
    return *guard;
}

NorvexSoftwareStatisticsManager* NorvexSoftwareStatisticsManager::Initialize(
    const NorvexSoftwareStatisticsInitParams& params,
    const NorvexProxySettings& proxy,
    const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory)
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    FreeInstance();
    s_instance = new NorvexSoftwareStatisticsManager(params, proxy, loggerFactory);
    return s_instance;
}

NorvexSoftwareStatisticsManager* NorvexSoftwareStatisticsManager::Instance()
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    return s_instance;
}

void NorvexSoftwareStatisticsManager::FreeInstance()
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    delete std::exchange(s_instance, nullptr);
}

NorvexSoftwareStatisticsManager::NorvexSoftwareStatisticsManager(
    const NorvexSoftwareStatisticsInitParams& params,
    const NorvexProxySettings& proxy,
    const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory)
    : m_cache(std::make_shared<EventCache>(params))
    , m_initParams(params)
    , m_proxySettings(proxy)
    , m_previousEvent(QLatin1String(""))
    , m_localTime(std::make_unique<LocalTimeText>())
    , m_sender(new Sender([this] { LaunchUnlessDelivering(); }))
    , m_storeFailures(std::make_unique<RepeatedFailure>(std::chrono::seconds(10)))
    , m_dumpFailures(std::make_unique<RepeatedFailure>(std::chrono::seconds(10)))
    , m_launches(std::make_unique<SenderLaunchQueue>())
{
    if (loggerFactory)
        m_logger = loggerFactory->CreateLogger(LoggerName, LogLevel);
    const Norvex::App::LogLocation here{__FILE__, ConstructorFunction, __LINE__};
    QString why;
    if (!proxy.serverUrlError.isEmpty()) {
        // glog has had it from the settings already.
        m_serverProblem = proxy.serverUrlError;
        if (m_logger && m_logger->IsEnabled(LogLevel))
            m_logger->Log(LogLevel, m_serverProblem.toStdString(), here);
    } else if (!ServerAddress::FromRecord(proxy.scheme, proxy.host, &why)) {
        m_serverProblem = QStringLiteral("Unusable statistics server address %1://%2: %3; events are kept, and "
                                         "nothing is sent until a usable address is configured")
                              .arg(proxy.scheme, ServerAddress::Masked(proxy.host), why);
        LogTrouble(m_logger.get(), m_serverProblem, here);
    }
    // Told from the cache's trimming thread, for as long as this manager's logger lives.
    m_cache->SetLimitReporter([logger = std::weak_ptr<Norvex::App::ILogger>(m_logger)](const QString& line) {
        const std::shared_ptr<Norvex::App::ILogger> alive = logger.lock();
        if (alive && alive->IsEnabled(LogLevel))
            alive->Log(LogLevel, line.toStdString(),
                       Norvex::App::LogLocation{__FILE__, TrackCustomEventFunction, __LINE__});
    });
    // A server that asked senders to come back later gets none before then (told when a
    // launch is held back, and again if a later record extends the wait).
    m_sender->SetServerWait([folder = m_cache->Folder(),
                             logger = std::weak_ptr<Norvex::App::ILogger>(m_logger)](qint64 wallMs) {
        const qint64 wait = RetryAfterMarker::RemainingMs(folder, wallMs);
        const std::shared_ptr<Norvex::App::ILogger> alive = logger.lock();
        if (wait > 0 && alive && alive->IsEnabled(LogLevel))
            alive->Log(LogLevel,
                       "The statistics server asked senders to wait until "
                           + QDateTime::fromMSecsSinceEpoch(wallMs + wait, Qt::UTC).toString(Qt::ISODate).toStdString()
                           + "; no sender is launched before then",
                       Norvex::App::LogLocation{__FILE__, SendEventsFunction, __LINE__});
        return wait;
    });
    m_consent = params.consent;
    // Also when Given: a marker left by an earlier run must not hold back this one's senders.
    ApplyConsent();
}

NorvexSoftwareStatisticsManager::~NorvexSoftwareStatisticsManager()
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    // Before the throttle goes: a launch under way still tells its line through it.
    m_launches.reset();
    m_logger.reset();
    m_sender->Detach();
    // A QObject with a running timer may only be deleted on its own thread; from elsewhere
    // its thread deletes it on its next turn, and Detach keeps it from reaching us meanwhile.
    if (m_sender->thread() == QThread::currentThread())
        delete m_sender;
    else
        m_sender->deleteLater();
    m_sender = nullptr;
}


bool NorvexSoftwareStatisticsManager::TrackCustomEvent(const QSharedPointer<TraceableEvent>& event)
{
    if (!event)
        return false;
    std::optional<PendingStore> store;
    {
        const std::lock_guard<std::recursive_mutex> lock(Guard());
        store = BeginStore(event);
    }
    return store && FinishStore(std::move(*store));
}

std::optional<PendingStore> NorvexSoftwareStatisticsManager::BeginStore(const QSharedPointer<TraceableEvent>& event)
{
    // Looked at again under the guard: a caller may have looked before a revocation on
    // another thread, and nothing may be stored after its purge.
    if (!event || m_consent == TrackingConsent::Revoked)
        return std::nullopt;

    // The keys are made once: converting them for every event is a good part of its cost.
    static const QString huid = QLatin1String(EventParameter::HUID);
    static const QString productName = QLatin1String(EventParameter::PRODUCT_NAME);
    static const QString moduleName = QLatin1String(EventParameter::MODULE_NAME);
    static const QString productVersion = QLatin1String(EventParameter::PRODUCT_VERSION);
    static const QString dateTime = QLatin1String(EventParameter::DATE_TIME);
    static const QString previousEvent = QLatin1String(EventParameter::PREVIOUS_EVENT);
    event->SetParameter(huid, m_initParams.userIdSha1);
    event->SetParameter(productName, m_initParams.productName);
    event->SetParameter(moduleName, m_initParams.moduleName);
    event->SetParameter(productVersion, m_initParams.productVersion);
    event->SetParameter(dateTime, event->HasGivenDateTime() ? LocalTimeText::IsoText(event->GetDateTime())
                                                            : m_localTime->IsoText(event->GetMSecsSinceEpoch()));
    // Stamped under the guard, so the events form one chain whatever order their documents
    // are written in.
    event->SetParameter(previousEvent, m_previousEvent);
    m_previousEvent = event->GetName();
    return PendingStore{event, m_cache, std::shared_lock<std::shared_mutex>(m_cache->StoreGate()), this};
}

bool NorvexSoftwareStatisticsManager::FinishStore(PendingStore store)
{
    QString error;
    QString dumpError;
    const bool stored = store.cache->Store(store.event, &error, &dumpError);
    // Let go before the guard is taken: a revocation holds the guard while it waits for the gate.
    store.gate.unlock();

    const std::lock_guard<std::recursive_mutex> lock(Guard());
    NorvexSoftwareStatisticsManager* manager = s_instance;
    // The same address may be a new manager by now; the cache, still held here, tells them apart.
    if (manager && manager == store.manager && manager->m_cache == store.cache)
        manager->ReportStore(*store.event, stored, error, dumpError);
    else if (!stored)
        LOG(ERROR) << "Cannot store event " << store.event->GetName().toStdString() << ", " << error.toStdString();
    return stored;
}

void NorvexSoftwareStatisticsManager::ReportStore(const TraceableEvent& event, bool stored, const QString& error,
                                                  const QString& dumpError)
{
    const Norvex::App::LogLocation here{__FILE__, TrackCustomEventFunction, __LINE__};
    if (!stored) {
        if (m_storeFailures->Fail())
            LogTrouble(m_logger.get(), QStringLiteral("Cannot store event ") + event.GetName() + QStringLiteral(", ")
                           + error + QStringLiteral(" (events dropped so far: ")
                           + QString::number(m_storeFailures->Failed()) + QStringLiteral(")"), here);
    } else if (const long long dropped = m_storeFailures->Recover()) {
        LogTrouble(m_logger.get(), QStringLiteral("Storing events works again; events dropped meanwhile: ")
                       + QString::number(dropped), here);
    }
    if (!dumpError.isEmpty()) {
        if (m_dumpFailures->Fail())
            LogTrouble(m_logger.get(), QStringLiteral("Cannot copy event ") + event.GetName()
                           + QStringLiteral(" to the dump file, ") + dumpError
                           + QStringLiteral(" (dump copies missed so far: ")
                           + QString::number(m_dumpFailures->Failed()) + QStringLiteral(")"), here);
    } else if (const long long missed = m_dumpFailures->Recover()) {
        LogTrouble(m_logger.get(), QStringLiteral("Copying events to the dump file works again; copies missed meanwhile: ")
                       + QString::number(missed), here);
    }
    if (stored) {
        // The limit is looked at only now and then, on the cache's own thread; the sender
        // program enforces it on every run.
        m_cache->EnforceLimitWhenDue();
    }

    // A dropped event has its error line instead: this line says the event is in the cache.
    if (stored && m_logger && m_logger->IsEnabled(LogLevel)) {
        QStringList pairs;
        const QMap<QString, QString>& parameters = event.GetParameters();
        for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it)
            pairs << it.key() + QLatin1Char('=') + it.value();
        const QString message = QLatin1String("Add event to cache ") + event.GetName()
            + QLatin1Char('[') + pairs.join(QLatin1String(", ")) + QLatin1Char(']');
        m_logger->Log(LogLevel, message.toStdString(),
                      Norvex::App::LogLocation{__FILE__, TrackCustomEventFunction, __LINE__});
    }

    if (m_consent != TrackingConsent::Given)
        return; // kept until consent is given
    // In lazy mode the folder is looked at only when its answer can change what happens: a
    // Sender that has a launch requested already stays as it is either way.
    if (m_initParams.sendMode == NorvexSoftwareStatisticsInitParams::Instant
        || (!m_sender->WouldIgnoreRequest() && m_cache->IsFull()))
        m_sender->RequestSend();
}

void NorvexSoftwareStatisticsManager::SetDumpFilePath(const QString& path)
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    m_cache->SetDumpFilePath(path);
}

void NorvexSoftwareStatisticsManager::SendEvents(NorvexSoftwareStatisticsInitParams::WaitForSend wait)
{
    MakeSendEventsTask(wait)();
}

void NorvexSoftwareStatisticsManager::LaunchUnlessDelivering()
{
    // A sender at work would make another one end at once. Nothing is left behind: every
    // document this launch is for was stored before this look, and a sender that holds the
    // run lock now lets go of it only later and then lists the folder once more, going on
    // with what arrived (or leaving it to whoever took the lock meanwhile, who lists after).
    if (m_consent == TrackingConsent::Given && SenderRunLock::IsHeld(m_cache->Folder())) {
        if (m_logger && m_logger->IsEnabled(LogLevel)) {
            m_logger->Log(LogLevel,
                          "A sender delivers " + m_cache->Folder().toStdString()
                              + " already and takes the new events; none launched",
                          Norvex::App::LogLocation{__FILE__, SendEventsFunction, __LINE__});
        }
        return;
    }
    QString notLaunched;
    std::function<std::string()> launch = MakeLaunch(NorvexSoftwareStatisticsInitParams::NoWait, notLaunched);
    if (!launch) {
        if (!notLaunched.isEmpty() && m_logger && m_logger->IsEnabled(LogLevel)) {
            m_logger->Log(LogLevel, notLaunched.toStdString(),
                          Norvex::App::LogLocation{__FILE__, SendEventsFunction, __LINE__});
        }
        return;
    }
    // The line is told on the throttle's thread, under the guard, which the launch thread may
    // not take (the queue is ended with the guard held). The throttle outlives the queue.
    Sender* const sender = m_sender;
    m_launches->Post([launch = std::move(launch), sender, logger = m_logger] {
        const std::string message = launch();
        QMetaObject::invokeMethod(
            sender,
            [message, logger] {
                const std::lock_guard<std::recursive_mutex> lock(Guard());
                if (logger && logger->IsEnabled(LogLevel)) {
                    logger->Log(LogLevel, message,
                                Norvex::App::LogLocation{__FILE__, SendEventsFunction, __LINE__});
                }
            },
            Qt::QueuedConnection);
    });
}

std::function<std::string()> NorvexSoftwareStatisticsManager::MakeLaunch(
    NorvexSoftwareStatisticsInitParams::WaitForSend wait, QString& notLaunched) const
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    if (m_consent != TrackingConsent::Given)
        return {}; // no sender without consent
    if (!m_serverProblem.isEmpty()) {
        // A sender would have nowhere to deliver to; the documents wait for a usable address.
        notLaunched = QStringLiteral("No sender started: ") + m_serverProblem;
        return {};
    }
    // Never around a proxy that was asked for but cannot be used (said once, at Initialize).
    const QString& httpProxy = m_proxySettings.httpProxy;
    if (!httpProxy.isEmpty() && !HttpProxy::Parse(httpProxy, HttpProxy::Form::Handoff, QString()).IsUsable())
        return {};
    QStringList arguments;
    arguments << m_initParams << m_proxySettings << m_cache->Folder()
              << SenderOptionEntries(m_initParams, m_proxySettings);
    // The proxy may carry a password: it goes in the sender's environment, which only its own
    // user can read, never on its command line. Without a choice the sender reads the proxy
    // variables itself, and none of ours is inherited.
    const QString handoff = QString::fromLatin1(HttpProxy::HandoffVariable);
    QStringList environment{httpProxy.isEmpty() ? handoff : handoff + QLatin1Char('=') + httpProxy};
    return [arguments = std::move(arguments), environment = std::move(environment), wait] {
        return RunSender(SenderProgram(), arguments, environment, wait);
    };
}

std::function<void()> NorvexSoftwareStatisticsManager::MakeSendEventsTask(
    NorvexSoftwareStatisticsInitParams::WaitForSend wait) const
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    QString notLaunched;
    std::function<std::string()> launch = MakeLaunch(wait, notLaunched);
    if (!launch && notLaunched.isEmpty())
        return [] {};
    // The task keeps its own reference to the logger, so it can report after we are gone.
    return [launch = std::move(launch), notLaunched = notLaunched.toStdString(), logger = m_logger] {
        const std::string message = launch ? launch() : notLaunched;
        // Loggers are called one at a time, as everywhere else in the manager.
        const std::lock_guard<std::recursive_mutex> lock(Guard());
        if (logger && logger->IsEnabled(LogLevel)) {
            logger->Log(LogLevel, message,
                        Norvex::App::LogLocation{__FILE__, SendEventsFunction, __LINE__});
        }
    };
}

void NorvexSoftwareStatisticsManager::SetConsent(TrackingConsent consent)
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    if (consent == m_consent)
        return;
    const TrackingConsent before = m_consent;
    m_consent = consent;
    ApplyConsent();
    // What waited while consent was pending goes out now.
    if (consent == TrackingConsent::Given && before == TrackingConsent::Pending)
        m_sender->RequestSend();
}

TrackingConsent NorvexSoftwareStatisticsManager::Consent() const
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    return m_consent;
}

void NorvexSoftwareStatisticsManager::ApplyConsent()
{
    const QString folder = m_cache->Folder();
    // The marker goes first: a running sender stops before its next package, and the purge
    // below then finds the documents it lets go of.
    QString error;
    if (!ConsentMarker::Write(folder, m_consent, &error) && m_consent != TrackingConsent::Given) {
        // Without the marker a running sender could go on; this host still launches none.
        LOG(ERROR) << "Cannot record the tracking consent in " << folder.toStdString() << ": "
                   << error.toStdString();
    }
    if (m_consent != TrackingConsent::Revoked)
        return;
    int deleted = 0;
    int locked = 0;
    {
        // Stores under way end first, so their documents go with the others.
        const std::unique_lock<std::shared_mutex> gate(m_cache->StoreGate());
        ConsentMarker::PurgeDocuments(folder, deleted, locked);
    }
    std::string message = "Tracking consent revoked: " + std::to_string(deleted)
        + (deleted == 1 ? " cached document deleted" : " cached documents deleted");
    if (locked > 0)
        message += ", " + std::to_string(locked) + " held by another process "
            + (locked == 1 ? "is" : "are") + " deleted once released";
    Log(message, __LINE__);
    if (locked > 0)
        RetryPurgeLater();
}

bool NorvexSoftwareStatisticsManager::PurgeRevokedDocuments()
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    if (m_consent != TrackingConsent::Revoked)
        return false;
    int deleted = 0;
    int locked = 0;
    ConsentMarker::PurgeDocuments(m_cache->Folder(), deleted, locked);
    return locked > 0;
}

void NorvexSoftwareStatisticsManager::RetryPurgeLater()
{
    // On the Sender's thread, which runs an event loop; the timer goes with the Sender. The
    // task finds the manager anew, since this one may be gone by then.
    const QString folder = m_cache->Folder();
    QObject* context = m_sender;
    QMetaObject::invokeMethod(
        context,
        [context, folder] {
            QTimer::singleShot(PurgeRetryMs, context, [folder] {
                const std::lock_guard<std::recursive_mutex> lock(Guard());
                NorvexSoftwareStatisticsManager* manager = Instance();
                if (manager && manager->m_cache->Folder() == folder && manager->PurgeRevokedDocuments())
                    manager->RetryPurgeLater();
            });
        },
        Qt::QueuedConnection);
}

void NorvexSoftwareStatisticsManager::ReportSettingError(const QString& message) const
{
    LogTrouble(m_logger.get(), message, Norvex::App::LogLocation{__FILE__, SettingErrorFunction, __LINE__});
}

void NorvexSoftwareStatisticsManager::Log(const std::string& message, int line) const
{
    LOG(INFO) << message;
    if (m_logger && m_logger->IsEnabled(LogLevel))
        m_logger->Log(LogLevel, message, Norvex::App::LogLocation{__FILE__, ConsentFunction, line});
}

} // namespace Norvex::Tracking
