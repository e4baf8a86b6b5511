#pragma once

namespace Norvex {

// Reference-counting interface of objects held through boost::intrusive_ptr.
class IRefCountable
{
protected:
    virtual ~IRefCountable() = default;

public:
    virtual unsigned int AddRef() const = 0;
    virtual unsigned int GetRefCount() const = 0;
    virtual unsigned int Release() const = 0;
};

// The hooks boost::intrusive_ptr finds by argument-dependent lookup.
inline void intrusive_ptr_add_ref(const IRefCountable* object)
{
    object->AddRef();
}

inline void intrusive_ptr_release(const IRefCountable* object)
{
    object->Release();
}

} // namespace Norvex
