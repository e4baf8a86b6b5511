#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Norvex::Bench {

// The bench's verdicts, one line per figure: name, value, target, "meets" or "misses".
class FigureReport
{
public:
    enum class Bound
    {
        AtMost,
        AtLeast,
        None,
    };

    // A ratio of two measurements ("1.23 x"); `detail`, when given, shows what it was made of
    // (the absolute figures) beside it.
    void AddRatio(const std::string& name, double ratio, Bound bound, double target,
                  const std::string& detail = std::string());
    // "12.3 µs vs 45.6 µs", for a ratio's detail.
    static std::string Microseconds(double mine, double theirs);
    // An absolute figure such as a memory size, with its unit.
    void AddValue(const std::string& name, double value, const std::string& unit, Bound bound, double target,
                  const std::string& detail = std::string());
    // A figure that could not be measured; it misses its target.
    void AddFailure(const std::string& name, const std::string& why);

    void Print(std::ostream& out) const;
    bool AllMet() const;

private:
    struct Line
    {
        std::string name;
        std::string value;
        std::string detail;
        std::string target;
        std::string verdict;
    };
    void Add(const std::string& name, double value, const std::string& unit, Bound bound, double target,
             const std::string& detail = std::string());

    std::vector<Line> m_lines;
    bool m_allMet = true;
};

} // namespace Norvex::Bench
