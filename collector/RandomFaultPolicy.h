#pragma once

#include "collector/FaultPolicy.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace Norvex::Collector {

// How often each endpoint misbehaves, as fractions of its requests.
struct FaultRates
{
    double serverError = 0;    // answered 500, nothing stored
    double dropConnection = 0; // closed before the answer's body, nothing stored
    double delay = 0;          // answered normally, but only after `delay` (past the sender's time-out)
    double stray = 0;          // stored and answered, then 100 ms later a second, unsolicited "200 OK"
    double busy = 0;           // answered 503 with Retry-After, nothing stored
};

// Seeded random faults for robustness runs. The text form, as `serve --faults` takes it, is
// a comma-separated list of NAME=VALUE:
//   error, close, delay, stray, busy        rates for package requests (0 to 1)
//   settings-error, settings-close, settings-delay, settings-busy   the same for the settings request
//   delay-ms                                how long a delayed answer waits (16000 by default,
//                                           past both the 15 s package and 10 s settings time-outs)
// The rates of one endpoint add up to at most 1. The same seed gives the same sequence of
// decisions for the same sequence of requests.
class RandomFaultPolicy : public FaultPolicy
{
public:
    static constexpr std::chrono::milliseconds DefaultDelay{16000};

    RandomFaultPolicy(FaultRates package, FaultRates settings, std::chrono::milliseconds delay, std::uint64_t seed);

    // Reads the text form; false with `error` set when it is not valid.
    static bool Parse(const std::string& text, FaultRates& package, FaultRates& settings,
                      std::chrono::milliseconds& delay, std::string& error);

    FaultDecision Decide(Endpoint endpoint) override;

    // Receives one line per delayed answer (the other faults are logged by the server).
    void SetLog(std::function<void(const std::string&)> log);

    // How many faults of each kind were injected so far, e.g.
    // "12 faults: package 500 x4, closed x3, delayed x2; settings 500 x1, closed x1, delayed x1".
    std::string Summary() const;
    long long Injected() const;

private:
    enum Kind
    {
        ServerError,
        DropConnection,
        Delay,
        Stray,
        Busy,
        KindCount,
    };
    using Counters = std::array<std::atomic<long long>, KindCount>;

    const FaultRates m_package;
    const FaultRates m_settings;
    const std::chrono::milliseconds m_delay;
    std::mutex m_mutex; // Decide() runs on the server's worker threads at once
    std::mt19937_64 m_random;
    std::function<void(const std::string&)> m_log;
    Counters m_packageFaults{};
    Counters m_settingsFaults{};
};

} // namespace Norvex::Collector
