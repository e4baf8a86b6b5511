#pragma once

#include <atomic>

namespace Norvex {

// The counter a reference-counted class embeds. A copy starts from zero: references belong
// to an object, not to its value.
class RefCountImpl
{
public:
    RefCountImpl() = default;
    RefCountImpl(const RefCountImpl&) {}
    RefCountImpl& operator=(const RefCountImpl&) { return *this; }
    ~RefCountImpl() = default;

    unsigned int AddRefImpl() const { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    unsigned int GetRefCountImpl() const { return m_count.load(std::memory_order_acquire); }
    unsigned int ReleaseImpl() const { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    mutable std::atomic<unsigned int> m_count{0};
};

} // namespace Norvex
