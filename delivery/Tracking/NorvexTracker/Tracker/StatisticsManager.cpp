#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"

#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl_p.h"

namespace Norvex::Tracking {

StatisticsManager::StatisticsManager(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<StatisticsManagerImpl>(this))
{
}

StatisticsManager::~StatisticsManager() = default;

void StatisticsManager::process(int argc, char* argv[])
{
    d->SetOutcome(Outcome::Delivered);
    if (!d->ParseArguments(argc, argv)) {
        d->SetOutcome(Outcome::BadCommandLine);
        emit finished();
        return;
    }
    // The sender that holds the folder takes every document, also those that come later.
    if (d->AnotherSenderRuns()) {
        emit finished();
        return;
    }
    d->SendNext();
}

StatisticsManager::Outcome StatisticsManager::RunOutcome() const
{
    return d->GetOutcome();
}

} // namespace Norvex::Tracking
