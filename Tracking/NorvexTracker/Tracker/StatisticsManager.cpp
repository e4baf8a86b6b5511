/*
 * Hands the command line to Impl, which runs the delivery cycles and emits finished().
 */
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"

#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl.h"

namespace Norvex::Tracking {

StatisticsManager::StatisticsManager(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this))
{
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
StatisticsManager::~StatisticsManager() = default;

void StatisticsManager::process(int argc, char* argv[])
{
    // Fails when no cache folder argument remains.
    if (!d->ParseArguments(argc, argv)) {
        emit finished();
        return;
    }
    d->SendNext();
}

} // namespace Norvex::Tracking
