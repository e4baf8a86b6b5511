#include "bench/RecordingReporter.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace Norvex::Bench {

RecordingReporter::RecordingReporter()
    : benchmark::ConsoleReporter(OO_Tabular)
{
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
}

void RecordingReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& run : runs) {
        if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations <= 0)
            continue;
        // "name/iterations:N/manual_time" -> "name": the figures know the names they registered.
        std::string name = run.run_name.function_name;
        m_seconds[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
        auto& counters = m_counters[name];
        for (const auto& [key, counter] : run.counters)
            counters[key].push_back(counter.value);
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
}

std::vector<double> RecordingReporter::Seconds(const std::string& name) const
{
    const auto found = m_seconds.find(name);
    return found == m_seconds.end() ? std::vector<double>{} : found->second;
}

double RecordingReporter::Median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double RecordingReporter::MedianSeconds(const std::string& name) const
{
    return Median(Seconds(name));
}

double RecordingReporter::MedianCounter(const std::string& name, const std::string& counter) const
{
    const auto found = m_counters.find(name);
    if (found == m_counters.end())
        return std::nan("");
    const auto values = found->second.find(counter);
    return values == found->second.end() ? std::nan("") : Median(values->second);
}

} // namespace Norvex::Bench
