/*
 * Decides at random which fault, if any, an answer gets, and counts the faults handed out. Parse()
 * turns a list such as "error=0.1,delay-ms=500" into the rates and delay that the constructor
 * takes. Decide() makes one draw per call and compares it with the rates of the endpoint asked
 * for; Injected() and Summary() read the counters it raises. The mutex covers the random generator
 * and the log function.
 */
#include "collector/RandomFaultPolicy.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace Norvex::Collector {

namespace {

// The whole text must be a number: "0.5x" stops strtod before the end and is refused, as are "nan"
// and "inf". `rate` may be overwritten even on failure.
bool ParseRate(const std::string& text, double& rate)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    rate = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(rate) && rate >= 0 && rate <= 1;
}

// strtoll would accept a leading sign, so it is refused first. A number too large for the type
// sets errno; the upper limit is one hour.
bool ParseMilliseconds(const std::string& text, long long& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0' && value >= 0 && value <= 3600 * 1000;
}

double Total(const FaultRates& rates)
{
    return rates.serverError + rates.dropConnection + rates.delay + rates.stray + rates.busy;
}

} // namespace

// The rates are stored unchecked; Parse() is where their range and sum are tested. Equal seeds
// give equal series of draws, so a run can be repeated if its calls come in the same order.
RandomFaultPolicy::RandomFaultPolicy(FaultRates package, FaultRates settings, std::chrono::milliseconds delay,
                                     std::uint64_t seed)
    : m_package(package)
    , m_settings(settings)
    , m_delay(delay)
    , m_random(seed)
{
}

// The outputs are written after every test has passed, so a refused list leaves them as they were
// and sets `error`. A name given twice keeps its last value: "error=0.1,error=0.3" gives 0.3.
bool RandomFaultPolicy::Parse(const std::string& text, FaultRates& package, FaultRates& settings,
                              std::chrono::milliseconds& delay, std::string& error)
{
    FaultRates newPackage;
    FaultRates newSettings;
    long long newDelay = DefaultDelay.count();
    // Points into the two local structures, so a rate found by name is parsed straight into its
    // field. No name sets a stray rate for settings.
    const std::map<std::string, double*> rates{
        {"error", &newPackage.serverError},           {"close", &newPackage.dropConnection},
        {"delay", &newPackage.delay},                 {"stray", &newPackage.stray},
        {"busy", &newPackage.busy},                   {"settings-error", &newSettings.serverError},
        {"settings-close", &newSettings.dropConnection}, {"settings-delay", &newSettings.delay},
        {"settings-busy", &newSettings.busy},
    };

    // Without this test the loop would find no item and an empty list would pass.
    if (text.empty()) {
        error = "the fault list is empty";
        return false;
    }
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        const auto equals = item.find('=');
        // This also catches the empty item between two commas.
        if (equals == std::string::npos) {
            error = "fault \"" + item + "\" needs NAME=VALUE";
            return false;
        }
        const std::string name = item.substr(0, equals);
        const std::string value = item.substr(equals + 1);
        if (name == "delay-ms") {
            if (!ParseMilliseconds(value, newDelay)) {
                error = "delay-ms takes a number of milliseconds from 0 to 3600000, not \"" + value + "\"";
                return false;
            }
            continue;
        }
        const auto rate = rates.find(name);
        if (rate == rates.end()) {
            error = "unknown fault \"" + name
                    + "\" (known: error, close, delay, stray, busy, settings-error, settings-close, settings-delay,"
                      " settings-busy, delay-ms)";
            return false;
        }
        if (!ParseRate(value, *rate->second)) {
            error = "fault " + name + " takes a rate from 0 to 1, not \"" + value + "\"";
            return false;
        }
    }
    // getline() yields no last empty item after a final comma, so the loop above cannot notice it.
    if (!text.empty() && text.back() == ',') {
        error = "the fault list ends with a comma";
        return false;
    }
    // A little slack for decimal fractions such as 0.7 + 0.2 + 0.1.
    if (Total(newPackage) > 1 + 1e-9 || Total(newSettings) > 1 + 1e-9) {
        error = "the rates of one endpoint add up to more than 1";
        return false;
    }
    package = newPackage;
    settings = newSettings;
    delay = std::chrono::milliseconds(newDelay);
    return true;
}

void RandomFaultPolicy::SetLog(std::function<void(const std::string&)> log)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log = std::move(log);
}

// The rates are laid end to end from 0, and the draw picks the slice it falls in, so a call
// injects at most one fault. With error 0.1, close 0.2 and delay 0.3, a draw of 0.25 lies between
// 0.1 and 0.3 and closes the connection; 0.7 is past the total of 0.6 and injects nothing.
FaultDecision RandomFaultPolicy::Decide(Endpoint endpoint)
{
    const bool isPackage = endpoint == Endpoint::Package;
    const FaultRates& rates = isPackage ? m_package : m_settings;
    Counters& counters = isPackage ? m_packageFaults : m_settingsFaults;

    double draw = 0;
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        draw = std::uniform_real_distribution<double>(0.0, 1.0)(m_random);
        // Copied so that the log is called after the lock is released: a slow log does not hold up
        // other draws, and one that calls SetLog() does not deadlock.
        log = m_log;
    }

    FaultDecision decision;
    if (draw < rates.serverError) {
        decision.action = FaultDecision::Action::ServerError;
        ++counters[ServerError];
    } else if (draw < rates.serverError + rates.dropConnection) {
        decision.action = FaultDecision::Action::DropConnection;
        ++counters[DropConnection];
    } else if (draw < rates.serverError + rates.dropConnection + rates.delay) {
        decision.delay = m_delay;
        ++counters[Delay];
        if (log)
            log(std::string("injected fault: ") + (isPackage ? "package" : "settings") + " answer delayed by "
                + std::to_string(m_delay.count()) + " ms");
    } else if (draw < Total(rates) - rates.busy) {
        // Everything but busy, the last slice, adds up to the end of the stray slice.
        decision.strayAnswer = true;
        ++counters[Stray];
    } else if (draw < Total(rates)) {
        decision.action = FaultDecision::Action::Busy;
        ++counters[Busy];
    }
    return decision;
}

long long RandomFaultPolicy::Injected() const
{
    long long total = 0;
    for (const auto& count : m_packageFaults)
        total += count;
    for (const auto& count : m_settingsFaults)
        total += count;
    return total;
}

// The total and the parts are read one after another without the lock, so they can disagree
// slightly while Decide() runs. Double answers and busy appear once they have occurred; the other
// counts are shown even at 0.
std::string RandomFaultPolicy::Summary() const
{
    const auto part = [](const Counters& counters) {
        return "500 x" + std::to_string(counters[ServerError].load()) + ", closed x"
               + std::to_string(counters[DropConnection].load()) + ", delayed x" + std::to_string(counters[Delay].load())
               + (counters[Stray] > 0 ? ", answered twice x" + std::to_string(counters[Stray].load()) : std::string())
               + (counters[Busy] > 0 ? ", busy x" + std::to_string(counters[Busy].load()) : std::string());
    };
    return std::to_string(Injected()) + " faults: package " + part(m_packageFaults) + "; settings "
           + part(m_settingsFaults);
}

} // namespace Norvex::Collector
