#pragma once

#include "Tracking/NorvexTracker/Tracker/INetworkManager_p.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace Norvex::Testing {

// A network client whose packages wait for the test to decide their outcome.
class FakeNetworkManager : public Norvex::Tracking::INetworkManager
{
public:
    // The outcome of one package, given as delivered or not, or as a finer result.
    struct Reply
    {
        std::function<void(PackageResult)> done;
        void operator()(bool delivered) const { done(delivered ? PackageResult::Delivered : PackageResult::Failed); }
        void operator()(PackageResult result) const { done(result); }
    };

    struct State
    {
        bool allowed = true;
        QList<QString> packages;
        // Per package, as sent: its id and its events' ids (empty when it was sent without).
        QList<QByteArray> packageIds;
        QList<QByteArray> eventIds;
        QList<Reply> callbacks; // of packages not yet answered
        bool destroyed = false;
    };

    explicit FakeNetworkManager(std::shared_ptr<State> state);
    ~FakeNetworkManager() override;

    void SendPackage(const QString& events, std::function<void(bool)> onDone) override;
    void DeliverPackage(const QString& events, std::function<void(PackageResult)> onDone) override;
    void DeliverIdentifiedPackage(const QString& events, const QByteArray& packageId, const QByteArray& eventIds,
                                  std::function<void(PackageResult)> onDone) override;
    void RequestSettings() override;
    bool IsSendingAllowed() override;

private:
    std::shared_ptr<State> m_state;
};

} // namespace Norvex::Testing
