#pragma once

#include "NorvexTrackerExport.h"

#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "foundation/IApplicationTracker.h"
#include "foundation/RefCountImpl.h"

#include <boost/intrusive_ptr.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QString>

namespace Norvex::Tracking {

class TraceableEvent;

// The tracker a host application talks to: one per process, initialised with the host's
// settings string, turning the host's reports into events for the statistics manager.
// Every operation may be called from any thread; the initialising thread must run a Qt
// event loop.
class NORVEXTRACKER_EXPORT NorvexApplicationTracker : public virtual IApplicationTracker
{
public:
    // The singleton, with one reference for the caller.
    static boost::intrusive_ptr<IApplicationTracker> GetInstance();

    NorvexApplicationTracker(const NorvexApplicationTracker&) = default;
    NorvexApplicationTracker& operator=(const NorvexApplicationTracker&) = default;

    unsigned int AddRef() const override;
    unsigned int GetRefCount() const override;
    unsigned int Release() const override;

    bool Initialize(const std::string& settings,
                    const Norvex::Core::Version& version,
                    const std::string& moduleName,
                    const std::string& dumpFilePath,
                    const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory) override;
    bool Deinitialize() override;
    bool IsInitialized() const override;
    bool TrackEvent(const std::string& eventName,
                    const std::map<std::string, std::string>& parameters) override;
    bool TrackException(const std::string& eventName,
                        const std::string& parameterName,
                        const std::string& parameterValue) override;
    void AddParametersForAllTrackEvent(const std::map<std::string, std::string>& parameters) override;
    // Changes the user's consent at run time, from any thread; false when not initialised
    // (the next Initialize takes the state from its settings).
    bool SetConsent(TrackingConsent consent) override;
    // The current state; Given when not initialised.
    TrackingConsent GetConsent() const override;

protected:
    ~NorvexApplicationTracker() override;

private:
    NorvexApplicationTracker() = default;

    void ApplyCommonParameters(TraceableEvent& event) const;

    Norvex::RefCountImpl m_refCount;
    bool m_initialized = false;
    NorvexSoftwareStatisticsInitParams::WaitForSend m_waitForSendOnDeinitialize =
        NorvexSoftwareStatisticsInitParams::NoWait;
    NorvexSoftwareStatisticsInitParams::WaitForSend m_waitForSendOnInitialize =
        NorvexSoftwareStatisticsInitParams::NoWait;
    std::map<std::string, std::string> m_commonParameters;
    // The entries of m_commonParameters with a value, as the events take them: converted once,
    // not for every event.
    std::vector<std::pair<QString, QString>> m_commonTexts;

    static boost::intrusive_ptr<IApplicationTracker> s_instance;
    static std::recursive_mutex s_accessGuard;
};

} // namespace Norvex::Tracking

// For hosts that load the library at run time: the singleton's interface, borrowed (no
// reference is added; it stays valid until the tracker is deinitialised).
extern "C" NORVEXTRACKER_EXPORT Norvex::Tracking::IApplicationTracker* GetInstance();
