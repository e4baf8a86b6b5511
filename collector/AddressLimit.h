#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace Norvex::Collector {

// Counts what each client address has in progress (its package requests, or its open
// connections), so that one address cannot take every worker; a limit of 0 counts nothing
// and refuses nothing.
class AddressLimit
{
public:
    explicit AddressLimit(std::size_t perAddress) : m_perAddress(perAddress) {}

    // Holds one of the address's places while it lives, when one was free.
    class Place
    {
    public:
        Place(AddressLimit& limit, const std::string& address);
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        bool Taken() const { return m_taken; }

    private:
        AddressLimit& m_limit;
        std::string m_address;
        bool m_taken = false;
    };

    std::size_t PerAddress() const { return m_perAddress; }

private:
    const std::size_t m_perAddress;
    std::mutex m_mutex;
    std::map<std::string, std::size_t> m_inProgress;
};

} // namespace Norvex::Collector
