/*
 * Declares the abstract interface through which a host starts the tracker, reports events and sets
 * consent. Reports belong between a successful Initialize and Deinitialize;
 * NorvexApplicationTracker answers them with false outside that span. The object is
 * reference-counted through its virtual base, so holders drop references instead of deleting it.
 */
#pragma once

#include "foundation/ILoggerFactory.h"
#include "foundation/IRefCountable.h"
#include "foundation/TrackingConsent.h"
#include "foundation/Version.h"

#include <map>
#include <memory>
#include <string>

namespace Norvex::Tracking {

// What a host application sees of the tracker.
class IApplicationTracker : public virtual Norvex::IRefCountable
{
public:
    // Settings-string keys shared with the host's own configuration.
    inline static const std::string USER_ID{"USER_ID"};
    inline static const std::string PRODUCT_VERSION{"PRODUCT_VERSION"};

    IApplicationTracker() = default;
    IApplicationTracker(const IApplicationTracker&) = default;
    IApplicationTracker& operator=(const IApplicationTracker&) = default;

    virtual bool Initialize(const std::string& settings,
                            const Norvex::Core::Version& version,
                            const std::string& moduleName,
                            const std::string& dumpFilePath,
                            const std::shared_ptr<Norvex::App::ILoggerFactory>& loggerFactory) = 0;
    virtual bool Deinitialize() = 0;
    virtual bool IsInitialized() const = 0;
    virtual bool TrackEvent(const std::string& eventName,
                            const std::map<std::string, std::string>& parameters) = 0;
    virtual bool TrackException(const std::string& eventName,
                                const std::string& parameterName,
                                const std::string& parameterValue) = 0;
    // NorvexApplicationTracker keeps the first value given for a key: adding a=1 and later a=2
    // leaves a=1.
    virtual void AddParametersForAllTrackEvent(const std::map<std::string, std::string>& parameters) = 0;
    // Added after the operations above, so hosts built against them keep working.
    virtual bool SetConsent(TrackingConsent consent) = 0;
    // NorvexApplicationTracker also answers Given while not initialised, so Given alone does not
    // show that tracking runs.
    virtual TrackingConsent GetConsent() const = 0;

protected:
    // Protected, so a host cannot delete the tracker through this interface.
    ~IApplicationTracker() override = default;
};

} // namespace Norvex::Tracking
