#pragma once

#include "NorvexTrackerExport.h"

#include "Tracking/NorvexTracker/Tracker/LocalTimeText.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "foundation/ILoggerFactory.h"

#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace Norvex::Tracking {

class EventCache;
class TraceableEvent;

// The in-host half of delivery: stamps every event with the product's standard parameters,
// stores it in the event cache and starts the sender program, at most once per throttle
// period unless asked directly.
//
// Any thread may use the manager while it holds Guard(); the pointer from Instance() stays
// valid only for as long as the guard is held, since another thread may free the instance.
// The throttle lives on the thread that called Initialize; that thread must run a Qt event
// loop, and requests from other threads are queued to it.
class NORVEXTRACKER_EXPORT NorvexSoftwareStatisticsManager
{
public:
    class Sender;

    static NorvexSoftwareStatisticsManager* Initialize(
        const NorvexSoftwareStatisticsInitParams& params,
        const NorvexProxySettings& proxy,
        const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory);
    static NorvexSoftwareStatisticsManager* Instance();
    static void FreeInstance();

    // The one lock behind the manager's and the tracker's shared state. Recursive, so a
    // holder may call any operation. Never destroyed, so it outlives every static user.
    static std::recursive_mutex& Guard();

    ~NorvexSoftwareStatisticsManager();
    NorvexSoftwareStatisticsManager(const NorvexSoftwareStatisticsManager&) = delete;
    NorvexSoftwareStatisticsManager& operator=(const NorvexSoftwareStatisticsManager&) = delete;

    void TrackCustomEvent(const QSharedPointer<TraceableEvent>& event);
    void SetDumpFilePath(const QString& path);

    // Starts the sender program; with Wait it blocks until the program ends. The guard is not
    // held while the program runs, unless the caller holds it.
    void SendEvents(NorvexSoftwareStatisticsInitParams::WaitForSend wait);

    // What SendEvents(wait) does, as a task that needs nothing of the manager any more: it may
    // run after the guard is released, and after the manager is gone.
    std::function<void()> MakeSendEventsTask(NorvexSoftwareStatisticsInitParams::WaitForSend wait) const;

private:
    NorvexSoftwareStatisticsManager(const NorvexSoftwareStatisticsInitParams& params,
                                    const NorvexProxySettings& proxy,
                                    const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory);

    std::unique_ptr<EventCache> m_cache;
    NorvexSoftwareStatisticsInitParams m_initParams;
    NorvexProxySettings m_proxySettings;
    QString m_previousEvent;
    LocalTimeText m_localTime; // under the guard, like everything here
    Sender* m_sender = nullptr;
    std::shared_ptr<Norvex::App::ILogger> m_logger;

    static NorvexSoftwareStatisticsManager* s_instance;
};

} // namespace Norvex::Tracking
