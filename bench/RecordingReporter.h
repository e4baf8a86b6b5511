#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace Norvex::Bench {

// Shows every run as the console reporter does and keeps its time per iteration, so the
// figures can be computed from runs of the same process.
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    RecordingReporter();

    void ReportRuns(const std::vector<Run>& runs) override;

    // Seconds per iteration of every recorded run of `name` (one per round); failed runs are
    // left out.
    std::vector<double> Seconds(const std::string& name) const;
    // The median of Seconds(name); NaN when there is none.
    double MedianSeconds(const std::string& name) const;
    // The median over the runs of `name` of one of its user counters; NaN when absent.
    double MedianCounter(const std::string& name, const std::string& counter) const;

private:
    static double Median(std::vector<double> values);

    std::map<std::string, std::vector<double>> m_seconds;
    std::map<std::string, std::map<std::string, std::vector<double>>> m_counters;
};

} // namespace Norvex::Bench
