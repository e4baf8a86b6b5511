#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/PendingStore_p.h"
#include "Tracking/NorvexTracker/Tracker/SettingsString_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <glog/logging.h>

#include <functional>
#include <optional>

namespace Norvex::Tracking {

namespace {

using Manager = NorvexSoftwareStatisticsManager;
using GuardLock = std::lock_guard<std::recursive_mutex>;

} // namespace

// Declared before the handle so that it is still there when the handle goes at unload.
std::recursive_mutex NorvexApplicationTracker::s_accessGuard;
boost::intrusive_ptr<IApplicationTracker> NorvexApplicationTracker::s_instance;

boost::intrusive_ptr<IApplicationTracker> NorvexApplicationTracker::GetInstance()
{
    const GuardLock lock(s_accessGuard);
    if (!s_instance)
        s_instance = new NorvexApplicationTracker();
    return s_instance;
}

NorvexApplicationTracker::~NorvexApplicationTracker()
{
    bool initialized = false;
    {
        const GuardLock lock(Manager::Guard());
        initialized = m_initialized;
    }
    if (initialized)
        Deinitialize();
}

unsigned int NorvexApplicationTracker::AddRef() const
{
    return m_refCount.AddRefImpl();
}

unsigned int NorvexApplicationTracker::GetRefCount() const
{
    return m_refCount.GetRefCountImpl();
}

unsigned int NorvexApplicationTracker::Release() const
{
    const unsigned int count = m_refCount.ReleaseImpl();
    if (count == 0)
        delete this;
    return count;
}

bool NorvexApplicationTracker::Initialize(const std::string& settings,
                                          const Norvex::Core::Version& version,
                                          const std::string& moduleName,
                                          const std::string& dumpFilePath,
                                          const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory)
{
    const GuardLock lock(Manager::Guard());

    const SettingsString values(settings);
    // The key names the cache folder, which the tracker trims and a revocation empties: a key
    // that leads out of the cache location would have it delete files elsewhere.
    if (const std::string problem = values.ProductKeyProblem(); !problem.empty()) {
        LOG(ERROR) << "The setting " << SettingsString::PRODUCT_KEY << "=" << values.Value(SettingsString::PRODUCT_KEY)
                   << " cannot name its cache folder (" << problem << ")";
        LOG(ERROR) << "Can not initialize Norvex Application tracker";
        return false;
    }
    AddParametersForAllTrackEvent(values.CommonParameters());
    const NorvexSoftwareStatisticsInitParams initParams = values.InitParams(version, moduleName);
    // Only ever towards waiting: a later Initialize without the setting keeps an earlier choice.
    if (values.WaitForSendOnDeinitialize())
        m_waitForSendOnDeinitialize = NorvexSoftwareStatisticsInitParams::Wait;
    if (values.WaitForSendOnInitialize())
        m_waitForSendOnInitialize = NorvexSoftwareStatisticsInitParams::Wait;
    NorvexProxySettings proxySettings = values.ProxySettings();
    // Chosen now: the application's Qt proxy as it stands at Initialize.
    const HttpProxy proxy = values.Proxy(proxySettings);
    proxySettings.httpProxy = proxy.HandoffText();

    Manager* manager = Manager::Initialize(initParams, proxySettings, loggerFactory);
    if (!manager) {
        LOG(ERROR) << "Can not initialize Norvex Application tracker";
        return false;
    }
    if (!proxy.IsUsable()) {
        manager->ReportSettingError(QStringLiteral("Events are stored but not sent until the proxy is usable: ")
                                    + proxy.Problem());
    }
    manager->SetDumpFilePath(QString::fromStdString(dumpFilePath));
    m_initialized = true;

    // On the next turn of this thread's event loop, so the host finishes initialising first.
    const NorvexSoftwareStatisticsInitParams::WaitForSend wait = m_waitForSendOnInitialize;
    QTimer::singleShot(0, [wait] {
        std::function<void()> send;
        {
            const GuardLock sendLock(Manager::Guard());
            if (Manager* current = Manager::Instance())
                send = current->MakeSendEventsTask(wait);
        }
        // Run without the guard: a waiting send must not hold up other threads.
        if (send)
            send();
    });

    // The user id is shown only as the digest that is sent anyway.
    LOG(INFO) << "Norvex Application tracker initialized: PID = " << values.Value(SettingsString::PRODUCT_KEY)
              << ", UID = " << initParams.userIdSha1.toStdString();
    return m_initialized;
}

bool NorvexApplicationTracker::Deinitialize()
{
    std::function<void()> send;
    {
        const GuardLock lock(Manager::Guard());
        if (!m_initialized)
            return false;
        m_initialized = false;
        LOG(INFO) << "Deinitializing Norvex Application tracker";
        Manager* manager = Manager::Instance();
        if (!manager) {
            LOG(ERROR) << "Norvex Aplication tracker is not running: StatisticsManager is unavailable";
            return false;
        }
        send = manager->MakeSendEventsTask(m_waitForSendOnDeinitialize);
    }

    // Without the guard while a waiting send runs: other threads are refused at once (the
    // tracker is no longer initialised) instead of waiting for the sender program too.
    send();

    {
        const GuardLock lock(Manager::Guard());
        // An Initialize made meanwhile owns the current manager.
        if (!m_initialized)
            Manager::FreeInstance();
    }

    // Dropping the singleton may destroy this tracker; nothing of it is used afterwards. A
    // count of zero means it is being destroyed already, with the handle still pointing at it.
    boost::intrusive_ptr<IApplicationTracker> dropped;
    {
        const GuardLock lock(s_accessGuard);
        if (s_instance && s_instance->GetRefCount() != 0)
            dropped.swap(s_instance);
    }
    return true;
}

bool NorvexApplicationTracker::IsInitialized() const
{
    const GuardLock lock(Manager::Guard());
    return m_initialized;
}

bool NorvexApplicationTracker::TrackEvent(const std::string& eventName,
                                          const std::map<std::string, std::string>& parameters)
{
    // The event is this call's own until it is handed over, so it is made before the guard is
    // taken: its conversions are a good part of the call, and other threads need not wait for
    // them. Declared before the lock, it is also freed after the guard is released.
    const QSharedPointer<TraceableEvent> event = QSharedPointer<TraceableEvent>::create(QString::fromStdString(eventName));
    if (event) {
        for (const auto& [key, value] : parameters)
            event->SetParameter(QString::fromStdString(key), QString::fromStdString(value));
    }

    std::optional<PendingStore> store;
    {
        const GuardLock lock(Manager::Guard());
        if (!m_initialized) {
            LOG(ERROR) << "Norvex Application tracker is not initialized";
            return false;
        }
        Manager* manager = Manager::Instance();
        if (!manager || manager->Consent() == TrackingConsent::Revoked)
            return false;
        if (!event) {
            LOG(ERROR) << "Can not create Norvex traceable event";
            return false;
        }
        ApplyCommonParameters(*event);
        store = manager->BeginStore(event);
    }
    // The document is written without the guard, so other threads' events need not wait for
    // this one's disk. False when the event is lost: its document could not be stored (the
    // manager says why).
    return store && Manager::FinishStore(std::move(*store));
}

bool NorvexApplicationTracker::TrackException(const std::string& eventName,
                                              const std::string& parameterName,
                                              const std::string& parameterValue)
{
    // Made before the guard is taken, as in TrackEvent.
    const QSharedPointer<TraceableEvent> event(new TraceableEvent(QString::fromStdString(eventName)));
    event->SetParameter(QString::fromStdString(parameterName), QString::fromStdString(parameterValue));

    std::optional<PendingStore> store;
    {
        const GuardLock lock(Manager::Guard());
        if (!m_initialized)
            return false;
        Manager* manager = Manager::Instance();
        if (!manager || manager->Consent() == TrackingConsent::Revoked)
            return false;
        ApplyCommonParameters(*event);
        store = manager->BeginStore(event);
    }
    return store && Manager::FinishStore(std::move(*store));
}

void NorvexApplicationTracker::AddParametersForAllTrackEvent(const std::map<std::string, std::string>& parameters)
{
    const GuardLock lock(Manager::Guard());
    // insert never replaces: the first value of a common parameter stays for the tracker's life.
    bool added = false;
    for (const auto& entry : parameters)
        added = m_commonParameters.insert(entry).second || added;
    if (!added)
        return;
    m_commonTexts.clear();
    for (const auto& [key, value] : m_commonParameters) {
        if (!value.empty())
            m_commonTexts.emplace_back(QString::fromStdString(key), QString::fromStdString(value));
    }
}

void NorvexApplicationTracker::ApplyCommonParameters(TraceableEvent& event) const
{
    for (const auto& [key, value] : m_commonTexts)
        event.SetParameter(key, value);
}

bool NorvexApplicationTracker::SetConsent(TrackingConsent consent)
{
    const GuardLock lock(Manager::Guard());
    Manager* manager = m_initialized ? Manager::Instance() : nullptr;
    if (!manager)
        return false;
    manager->SetConsent(consent);
    return true;
}

TrackingConsent NorvexApplicationTracker::GetConsent() const
{
    const GuardLock lock(Manager::Guard());
    Manager* manager = m_initialized ? Manager::Instance() : nullptr;
    return manager ? manager->Consent() : TrackingConsent::Given;
}

} // namespace Norvex::Tracking

extern "C" Norvex::Tracking::IApplicationTracker* GetInstance()
{
    // The temporary handle's reference goes at the end of this statement; the singleton's own
    // reference keeps the tracker alive for the caller.
    return Norvex::Tracking::NorvexApplicationTracker::GetInstance().get();
}
