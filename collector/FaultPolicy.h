#pragma once

#include <chrono>

namespace Norvex::Collector {

// The two endpoints a sender talks to.
enum class Endpoint
{
    Settings,
    Package,
};

// How the server treats one request before it looks at it.
struct FaultDecision
{
    enum class Action
    {
        Answer,         // handle the request normally
        ServerError,    // answer 500 and store nothing
        DropConnection, // send the status line and headers, then close without a body
        Busy,           // answer 503 with Retry-After, as an overloaded server does, and store nothing
    };
    Action action = Action::Answer;
    std::chrono::milliseconds delay{0}; // wait this long before acting
    // Answer normally, then, a moment later on the same connection, once more with a "200 OK"
    // nobody asked for: a false acknowledgement of whatever the sender posts next there.
    bool strayAnswer = false;
};

// Decides, request by request, whether the server misbehaves. The plain policy never does;
// a seeded random policy for robustness runs derives from it. Decide() is called from the
// server's worker threads at the same time, so an override must guard its own state.
class FaultPolicy
{
public:
    virtual ~FaultPolicy();
    virtual FaultDecision Decide(Endpoint endpoint);
};

} // namespace Norvex::Collector
