#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine.h"
#include "Tracking/NorvexTracker/Tracker/EventCache.h"
#include "Tracking/NorvexTracker/Tracker/LocalTimeText.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManagerSender.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent.h"
#include "foundation/AppLocations.h"
#include "foundation/LogLocation.h"

#include <QDateTime>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <utility>

namespace Norvex::Tracking {

namespace {

constexpr int LogLevel = 2;
constexpr char LoggerName[] = "app.tracking.manager";
constexpr char SenderComponent[] = "NorvexStatistics";
constexpr char TrackCustomEventFunction[] =
    "Norvex::Tracking::NorvexSoftwareStatisticsManager::TrackCustomEvent";
constexpr char SendEventsFunction[] = "Norvex::Tracking::NorvexSoftwareStatisticsManager::SendEvents";

QString SenderProgram()
{
    const Norvex::Core::AppLocations& locations = Norvex::Core::AppLocations::GetLocations();
    const Norvex::ioPath component = locations.ResolveComponent(SenderComponent);
    return QString::fromStdString(locations.ResolveExecutable(component).utf8string());
}

// Only exit code 0 is a finished run; a crash (-1), a failed start (-2) and every other
// exit code are failures.
bool RunSender(const QString& program,
               const QStringList& arguments,
               NorvexSoftwareStatisticsInitParams::WaitForSend wait)
{
    // An unresolved program would make QProcess guess from the arguments; it is a failure.
    if (program.isEmpty())
        return false;
    if (wait == NorvexSoftwareStatisticsInitParams::Wait)
        return QProcess::execute(program, arguments) == 0;
    return QProcess::startDetached(program, arguments);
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
    : m_cache(std::make_unique<EventCache>(params))
    , m_initParams(params)
    , m_proxySettings(proxy)
    , m_previousEvent(QLatin1String(""))
    , m_sender(new Sender(this))
{
    if (loggerFactory)
        m_logger = loggerFactory->CreateLogger(LoggerName, LogLevel);
}

NorvexSoftwareStatisticsManager::~NorvexSoftwareStatisticsManager()
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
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

void NorvexSoftwareStatisticsManager::TrackCustomEvent(const QSharedPointer<TraceableEvent>& event)
{
    if (!event)
        return;
    const std::lock_guard<std::recursive_mutex> lock(Guard());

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
                                                            : m_localTime.IsoText(event->GetMSecsSinceEpoch()));
    event->SetParameter(previousEvent, m_previousEvent);
    m_previousEvent = event->GetName();

    m_cache->Store(event);

    if (m_logger && m_logger->IsEnabled(LogLevel)) {
        QStringList pairs;
        const QMap<QString, QString>& parameters = event->GetParameters();
        for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it)
            pairs << it.key() + QLatin1Char('=') + it.value();
        const QString message = QLatin1String("Add event to cache ") + event->GetName()
            + QLatin1Char('[') + pairs.join(QLatin1String(", ")) + QLatin1Char(']');
        m_logger->Log(LogLevel, message.toStdString(),
                      Norvex::App::LogLocation{__FILE__, TrackCustomEventFunction, __LINE__});
    }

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

std::function<void()> NorvexSoftwareStatisticsManager::MakeSendEventsTask(
    NorvexSoftwareStatisticsInitParams::WaitForSend wait) const
{
    const std::lock_guard<std::recursive_mutex> lock(Guard());
    QStringList arguments;
    arguments << m_initParams << m_proxySettings << m_cache->Folder()
              << SenderOptionEntries(m_initParams, m_proxySettings);
    // The task keeps its own reference to the logger, so it can report after we are gone.
    return [arguments = std::move(arguments), logger = m_logger, wait] {
        const bool sent = RunSender(SenderProgram(), arguments, wait);
        // Loggers are called one at a time, as everywhere else in the manager.
        const std::lock_guard<std::recursive_mutex> lock(Guard());
        if (logger && logger->IsEnabled(LogLevel)) {
            const std::string message = sent ? "Send cached events" : "Fail send cached events!";
            logger->Log(LogLevel, message,
                        Norvex::App::LogLocation{__FILE__, SendEventsFunction, __LINE__});
        }
    };
}

} // namespace Norvex::Tracking
