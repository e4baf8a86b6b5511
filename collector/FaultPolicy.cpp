/*
 * A base policy that answers each request normally, with no delay.
 */
#include "collector/FaultPolicy.h"

namespace Norvex::Collector {

FaultPolicy::~FaultPolicy() = default;

FaultDecision FaultPolicy::Decide(Endpoint)
{
    return FaultDecision();
}

} // namespace Norvex::Collector
