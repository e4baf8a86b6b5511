#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QString>
#include <QtPlugin>

#include <functional>
#include <optional>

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

    // What became of one package.
    enum class PackageResult
    {
        Delivered,
        Refused, // the server will never take it as it is: a 4xx other than 408 and 429
        Failed,  // not now: no connection, no answer in time, 5xx, 408, 429, 401, 403, 407,
                 // a broken answer
    };
    // SendPackage with the finer result; the same once-from-the-event-loop rule.
    virtual void DeliverPackage(const QString& events, std::function<void(PackageResult)> onDone)
    {
        SendPackage(events, [onDone = std::move(onDone)](bool delivered) {
            onDone(delivered ? PackageResult::Delivered : PackageResult::Failed);
        });
    }

    // DeliverPackage of a package named by `packageId`, whose events are named, in the
    // package's order, by the comma-separated `eventIds`: a server that knows these ids counts
    // each event once however often it is sent, and says which package it answers.
    virtual void DeliverIdentifiedPackage(const QString& events, const QByteArray& packageId,
                                          const QByteArray& eventIds, std::function<void(PackageResult)> onDone)
    {
        Q_UNUSED(packageId)
        Q_UNUSED(eventIds)
        DeliverPackage(events, std::move(onDone));
    }

    // Why RequestSettings allows sending or not.
    enum class SettingsResult
    {
        Allowed,
        NotAllowed,  // the server answered with a code other than 0
        Unreachable, // no answer: no connection, TLS failure, HTTP error, time-out
    };
    virtual SettingsResult SettingsOutcome()
    {
        return IsSendingAllowed() ? SettingsResult::Allowed : SettingsResult::NotAllowed;
    }

    // A server's "try later": a 503 or 429 answer with a Retry-After we could read.
    struct RetryLater
    {
        QString server;       // as the failure lines name it
        qint64 seconds = 0;   // as the server asked, from the answer on
        qint64 askedAtMs = 0; // when the answer came, milliseconds since the epoch
    };
    // The last such answer of this run, to either request; none when no answer asked to wait.
    virtual std::optional<RetryLater> AskedToRetryLater() const { return std::nullopt; }
};

} // namespace Norvex::Tracking

Q_DECLARE_INTERFACE(Norvex::Tracking::INetworkManager, "INetworkManager")
