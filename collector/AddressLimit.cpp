/*
 * Each Place counts its address up under the mutex when made and down again when destroyed; one
 * that was refused changes nothing.
 */
#include "collector/AddressLimit.h"

namespace Norvex::Collector {

AddressLimit::Place::Place(AddressLimit& limit, const std::string& address) : m_limit(limit), m_address(address)
{
    if (limit.m_perAddress == 0) {
        m_taken = true;
        return;
    }
    std::lock_guard<std::mutex> lock(limit.m_mutex);
    std::size_t& count = limit.m_inProgress[address];
    if (count < limit.m_perAddress) {
        ++count;
        m_taken = true;
    } else if (count == 0) {
        limit.m_inProgress.erase(address);
    }
}

AddressLimit::Place::~Place()
{
    if (!m_taken || m_limit.m_perAddress == 0)
        return;
    std::lock_guard<std::mutex> lock(m_limit.m_mutex);
    const auto it = m_limit.m_inProgress.find(m_address);
    // The entry goes with the address's last place, so the map does not grow with every address
    // ever seen.
    if (it != m_limit.m_inProgress.end() && --it->second == 0)
        m_limit.m_inProgress.erase(it);
}

} // namespace Norvex::Collector
