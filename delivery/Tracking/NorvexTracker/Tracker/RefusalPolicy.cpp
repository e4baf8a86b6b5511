#include "Tracking/NorvexTracker/Tracker/RefusalPolicy_p.h"

#include <utility>

namespace Norvex::Tracking {

RefusalPolicy::Verdict RefusalPolicy::Refused(const QStringList& files)
{
    if (files.size() > 1) {
        // Singles go before any package, so a split ends before the next one can start.
        m_singles = files;
        m_inSplit = true;
        m_splitTaken = false;
        m_splitRefused.clear();
        return Verdict::SendOneByOne;
    }
    if (m_inSplit && !m_splitTaken) {
        // Judged once the server has taken one of the split, or has refused them all.
        m_splitRefused << files;
        return m_singles.isEmpty() ? SplitEnded() : Verdict::Keep;
    }
    if ((m_inSplit || m_deliveredAny) && Allow())
        return Verdict::SetAside;
    m_kept << files;
    if (m_inSplit && m_singles.isEmpty())
        m_inSplit = false;
    return Verdict::Keep;
}

QStringList RefusalPolicy::Delivered()
{
    m_deliveredAny = true;
    QStringList bad = std::exchange(m_kept, {});
    if (m_inSplit) {
        m_splitTaken = true;
        bad << std::exchange(m_splitRefused, {});
        if (m_singles.isEmpty())
            m_inSplit = false;
    }
    return Allowed(std::move(bad));
}

QString RefusalPolicy::TakeSingle()
{
    return m_singles.isEmpty() ? QString() : m_singles.takeFirst();
}

RefusalPolicy::Verdict RefusalPolicy::SplitEnded()
{
    if (!m_inSplit)
        return Verdict::Keep;
    m_inSplit = false;
    m_singles.clear();
    if (m_splitTaken || m_splitRefused.isEmpty())
        return Verdict::Keep;
    // Refused one by one as they were together: the server's doing, not the documents'.
    m_kept << std::exchange(m_splitRefused, {});
    return Verdict::ServerRefusesAll;
}

QStringList RefusalPolicy::TakeKept()
{
    m_kept << std::exchange(m_splitRefused, {});
    return std::exchange(m_kept, {});
}

void RefusalPolicy::Clear()
{
    *this = RefusalPolicy();
}

bool RefusalPolicy::Allow()
{
    if (m_setAside >= MaxSetAsidePerRun)
        return false;
    ++m_setAside;
    return true;
}

QStringList RefusalPolicy::Allowed(QStringList files)
{
    QStringList allowed;
    for (QString& file : files) {
        if (Allow())
            allowed << std::move(file);
        else
            m_kept << std::move(file);
    }
    return allowed;
}

} // namespace Norvex::Tracking
