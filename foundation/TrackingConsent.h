#pragma once

#include <cstdint>

namespace Norvex::Tracking {

// The user's choice about usage statistics. The product keeps the choice and passes it at
// every Initialize (and at run time when the user changes it); the library does not store it.
enum class TrackingConsent : std::int32_t
{
    Given = 0,   // events are stored and delivered
    Pending = 1, // events are stored but not delivered until consent is given
    Revoked = 2, // nothing is stored, and what was stored is deleted
};

} // namespace Norvex::Tracking
