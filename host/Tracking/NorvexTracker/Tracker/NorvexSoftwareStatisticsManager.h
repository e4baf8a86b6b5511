#pragma once

#include "NorvexTrackerExport.h"

#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "foundation/ILoggerFactory.h"

#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Norvex::Tracking {

class EventCache;
class LocalTimeText;
class NorvexApplicationTracker;
class RepeatedFailure;
class SenderLaunchQueue;
class TraceableEvent;
struct PendingStore;

// The in-host half of delivery: stamps every event with the product's standard parameters,
// stores it in the event cache and starts the sender program through its throttle (at most
// once per period, at least once per bound while requests go on) unless asked directly.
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

    // Stamps the event and stores its document. False when the document could not be stored
    // (the event is lost; an error line says why, at most once per 10 s while it goes on), and
    // when consent is revoked: then nothing is stored.
    bool TrackCustomEvent(const QSharedPointer<TraceableEvent>& event);
    void SetDumpFilePath(const QString& path);

    // The user's consent. Pending keeps storing and launches no sender; Revoked deletes every
    // cached document of the product (those held by another process once it lets go) and
    // stores nothing more. Running senders see the state through the cache folder's marker.
    void SetConsent(TrackingConsent consent);
    TrackingConsent Consent() const;

    // Starts the sender program; with Wait it blocks until the program ends, at most
    // SenderLaunch::WaitDeadlineMs (5 s), after which the program goes on alone. The guard is not
    // held while the program runs, unless the caller holds it. Without a usable server address
    // no program is started, and the host's logger is told so.
    void SendEvents(NorvexSoftwareStatisticsInitParams::WaitForSend wait);

    // What SendEvents(wait) does, as a task that needs nothing of the manager any more: it may
    // run after the guard is released, and after the manager is gone.
    std::function<void()> MakeSendEventsTask(NorvexSoftwareStatisticsInitParams::WaitForSend wait) const;

    // Deletes what a revocation could not delete yet; false once nothing is left to do.
    bool PurgeRevokedDocuments();

private:
    NorvexSoftwareStatisticsManager(const NorvexSoftwareStatisticsInitParams& params,
                                    const NorvexProxySettings& proxy,
                                    const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory);

    // Shared with the stores under way, which write without the guard.
    std::shared_ptr<EventCache> m_cache;
    NorvexSoftwareStatisticsInitParams m_initParams;
    NorvexProxySettings m_proxySettings;
    // Why the server address cannot be used; empty when it can. No sender is started then.
    QString m_serverProblem;
    QString m_previousEvent;
    std::unique_ptr<LocalTimeText> m_localTime; // under the guard, like everything here
    Sender* m_sender = nullptr;
    std::shared_ptr<Norvex::App::ILogger> m_logger;
    // Failed stores and dump copies, so a full disk is told once per interval, not per event.
    std::unique_ptr<RepeatedFailure> m_storeFailures;
    std::unique_ptr<RepeatedFailure> m_dumpFailures;
    TrackingConsent m_consent = TrackingConsent::Given;
    // The throttle's launches, off the thread it decides on. Last, so it ends first: a launch
    // still queued then runs before the rest goes.
    std::unique_ptr<SenderLaunchQueue> m_launches;

    // How TrackCustomEvent goes, in two steps, so the facade can write the document without
    // the guard. Under the guard: stamps the event; nothing when consent is revoked.
    std::optional<PendingStore> BeginStore(const QSharedPointer<TraceableEvent>& event);
    // With or without the guard: writes the document, then, under the guard, reports it through
    // the manager that began the store if that one is still the instance. Whether it stands
    // in the cache.
    static bool FinishStore(PendingStore store);
    void ReportStore(const TraceableEvent& event, bool stored, const QString& error, const QString& dumpError);
    friend class NorvexApplicationTracker;

    // The throttle's launch: SendEvents(NoWait) on the launch queue, unless a live sender
    // delivers the folder.
    void LaunchUnlessDelivering();
    // The sender's start, returning its line, as a task that needs nothing of the manager; none
    // when no sender is to start, with the reason to tell in `notLaunched` if there is one.
    std::function<std::string()> MakeLaunch(NorvexSoftwareStatisticsInitParams::WaitForSend wait,
                                            QString& notLaunched) const;
    // Makes the folder's marker and the cache agree with m_consent.
    void ApplyConsent();
    void RetryPurgeLater();
    void Log(const std::string& message, int line) const;
    // A setting the host cannot use, told on both channels (glog and the host's logger).
    void ReportSettingError(const QString& message) const;

    static NorvexSoftwareStatisticsManager* s_instance;
};

} // namespace Norvex::Tracking
