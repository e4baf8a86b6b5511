#include "Tracking/NorvexTracker/Tracker/PassedOver_p.h"

namespace Norvex::Tracking {

bool PassedOver::Add(const QString& path)
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    const int before = m_paths.size();
    m_paths.insert(path);
    return m_paths.size() != before;
}

void PassedOver::Remove(const QString& path)
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_paths.remove(path);
}

bool PassedOver::Contains(const QString& path) const
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    return !m_paths.isEmpty() && m_paths.contains(path);
}

void PassedOver::Clear()
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_paths.clear();
}

} // namespace Norvex::Tracking
