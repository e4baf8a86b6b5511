#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <cstdio>

int main()
{
    boost::intrusive_ptr<Norvex::Tracking::IApplicationTracker> tracker =
        Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (!tracker || tracker->IsInitialized() || tracker->TrackEvent("NotYet", {}))
        return 1;
    std::puts("consumer: tracker reachable through the installed package");
    return 0;
}
