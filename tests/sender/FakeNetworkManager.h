#pragma once

#include "Tracking/NorvexTracker/Tracker/INetworkManager.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace Norvex::Testing {

// A network client whose packages wait for the test to decide their outcome.
class FakeNetworkManager : public Norvex::Tracking::INetworkManager
{
public:
    struct State
    {
        bool allowed = true;
        QList<QString> packages;
        QList<std::function<void(bool)>> callbacks; // of packages not yet answered
        bool destroyed = false;
    };

    explicit FakeNetworkManager(std::shared_ptr<State> state);
    ~FakeNetworkManager() override;

    void SendPackage(const QString& events, std::function<void(bool)> onDone) override;
    void RequestSettings() override;
    bool IsSendingAllowed() override;

private:
    std::shared_ptr<State> m_state;
};

} // namespace Norvex::Testing
