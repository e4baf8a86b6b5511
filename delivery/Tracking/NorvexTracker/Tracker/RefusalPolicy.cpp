#include "Tracking/NorvexTracker/Tracker/RefusalPolicy_p.h"

#include <utility>

namespace Norvex::Tracking {

RefusalPolicy::Verdict RefusalPolicy::Refused(const QStringList& files)
{
    if (files.size() > 1) {
        m_singles << files;
        return Verdict::SendOneByOne;
    }
    if (m_deliveredAny)
        return Verdict::SetAside;
    m_kept << files;
    return Verdict::KeepUntilDelivered;
}

QStringList RefusalPolicy::Delivered()
{
    m_deliveredAny = true;
    return std::exchange(m_kept, {});
}

QString RefusalPolicy::TakeSingle()
{
    return m_singles.isEmpty() ? QString() : m_singles.takeFirst();
}

QStringList RefusalPolicy::TakeKept()
{
    return std::exchange(m_kept, {});
}

void RefusalPolicy::Clear()
{
    m_singles.clear();
    m_kept.clear();
    m_deliveredAny = false;
}

} // namespace Norvex::Tracking
