/*
 * Keeps every package in the shared State and parks its callback there, so that a test decides
 * when and how each delivery ends. SendPackage and DeliverIdentifiedPackage both go through
 * DeliverPackage, which adds one entry to each list. Whoever else holds the state can still read
 * it after the client is gone.
 */
#include "FakeNetworkManager.h"

#include <utility>

namespace Norvex::Testing {

FakeNetworkManager::FakeNetworkManager(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

FakeNetworkManager::~FakeNetworkManager()
{
    // Like the real client: unanswered packages go without their callbacks being called.
    m_state->callbacks.clear();
    m_state->destroyed = true;
}

void FakeNetworkManager::SendPackage(const QString& events, std::function<void(bool)> onDone)
{
    DeliverPackage(events, [onDone = std::move(onDone)](PackageResult result) {
        onDone(result == PackageResult::Delivered);
    });
}

void FakeNetworkManager::DeliverIdentifiedPackage(const QString& events, const QByteArray& packageId,
                                                  const QByteArray& eventIds, std::function<void(PackageResult)> onDone)
{
    DeliverPackage(events, std::move(onDone));
    // DeliverPackage has just appended empty ids for this package; set any earlier, these would
    // overwrite the previous package's.
    m_state->packageIds.last() = packageId;
    m_state->eventIds.last() = eventIds;
}

void FakeNetworkManager::DeliverPackage(const QString& events, std::function<void(PackageResult)> onDone)
{
    m_state->packageIds.append(QByteArray());
    m_state->eventIds.append(QByteArray());
    m_state->packages.append(events);
    m_state->callbacks.append(Reply{std::move(onDone)});
}

void FakeNetworkManager::RequestSettings()
{
}

bool FakeNetworkManager::IsSendingAllowed()
{
    return m_state->allowed;
}

} // namespace Norvex::Testing
