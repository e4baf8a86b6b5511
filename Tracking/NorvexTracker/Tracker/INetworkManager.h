#pragma once

#include <QString>
#include <QtPlugin>

#include <functional>

namespace Norvex::Tracking {

// The sender side's view of the statistics server.
class INetworkManager
{
public:
    virtual ~INetworkManager() = default;

    // Posts one package of event documents and returns at once. `onDone` is called exactly
    // once, later, from the event loop (never from inside this call): true when delivered.
    virtual void SendPackage(const QString& events, std::function<void(bool)> onDone) = 0;

    // Asks the server whether this run may deliver; returns when the exchange is over.
    virtual void RequestSettings() = 0;

    // The stored outcome of RequestSettings; does no network work.
    virtual bool IsSendingAllowed() = 0;
};

} // namespace Norvex::Tracking

Q_DECLARE_INTERFACE(Norvex::Tracking::INetworkManager, "INetworkManager")
