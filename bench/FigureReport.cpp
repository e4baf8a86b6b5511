/*
 * Turns measurements into rows of finished text as they are added and puts off the column layout
 * until printing, since a column's width depends on every row. Measured figures go through Add,
 * which formats the number and judges it against its bound, while a failed measurement writes its
 * row directly. Any row that misses also clears one shared flag, and nothing sets it again, so
 * AllMet is meaningful once the last figure is in.
 */
#include "bench/FigureReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Norvex::Bench {

namespace {

// Drops decimals from 100 upwards in magnitude: 123.4 becomes "123", 12.3 becomes "12.30". NaN
// fails the comparison and takes the two-decimal format.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, std::fabs(value) >= 100 ? "%.0f" : "%.2f", value);
    return text;
}

} // namespace

void FigureReport::Add(const std::string& name, double value, const std::string& unit, Bound bound,
                       double target, const std::string& detail)
{
    Line line;
    line.name = name;
    line.value = Number(value) + ' ' + unit;
    line.detail = detail.empty() ? std::string() : '(' + detail + ')';
    switch (bound) {
    case Bound::AtMost:
        line.target = "target <= " + Number(target) + ' ' + unit;
        line.verdict = std::isfinite(value) && value <= target ? "meets" : "misses";
        break;
    case Bound::AtLeast:
        line.target = "target >= " + Number(target) + ' ' + unit;
        // The finite check matters here: a ratio divided by zero is infinity, which would
        // otherwise satisfy every lower target.
        line.verdict = std::isfinite(value) && value >= target ? "meets" : "misses";
        break;
    case Bound::None:
        // Without a bound the figure is informative only; even an infinite value leaves m_allMet
        // alone.
        line.target = "no target";
        line.verdict = "-";
        break;
    }
    if (line.verdict == "misses")
        m_allMet = false;
    m_lines.push_back(line);
}

void FigureReport::AddRatio(const std::string& name, double ratio, Bound bound, double target,
                            const std::string& detail)
{
    Add(name, ratio, "x", bound, target, detail);
}

std::string FigureReport::Microseconds(double mine, double theirs)
{
    return Number(mine) + " \u00b5s vs " + Number(theirs) + " \u00b5s";
}

void FigureReport::AddValue(const std::string& name, double value, const std::string& unit, Bound bound,
                            double target, const std::string& detail)
{
    Add(name, value, unit, bound, target, detail);
}

void FigureReport::AddFailure(const std::string& name, const std::string& why)
{
    // The braces follow the field order of Line, so the reason lands in the target column and the
    // detail stays empty.
    m_lines.push_back({name, "failed", std::string(), why, "misses"});
    m_allMet = false;
}

void FigureReport::Print(std::ostream& out) const
{
    size_t nameWidth = 0;
    size_t valueWidth = 0;
    size_t detailWidth = 0;
    size_t targetWidth = 0;
    // Widths in characters: the details hold the two bytes of "\u00b5" once or twice.
    const auto width = [](const std::string& text) {
        size_t characters = 0;
        // UTF-8 continuation bytes look like 10xxxxxx; skipping them counts each character once,
        // at its first byte.
        for (const char c : text)
            characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return characters;
    };
    for (const Line& line : m_lines) {
        nameWidth = std::max(nameWidth, line.name.size());
        valueWidth = std::max(valueWidth, line.value.size());
        detailWidth = std::max(detailWidth, width(line.detail));
        targetWidth = std::max(targetWidth, line.target.size());
    }
    for (const Line& line : m_lines) {
        // Values are right-aligned, the other columns left-aligned. The unsigned subtractions
        // can't wrap, because each width is the maximum over these same rows.
        out << line.name << std::string(nameWidth - line.name.size() + 2, ' ')
            << std::string(valueWidth - line.value.size(), ' ') << line.value << "  " << line.detail
            << std::string(detailWidth - width(line.detail) + 3, ' ') << line.target
            << std::string(targetWidth - line.target.size() + 3, ' ') << line.verdict << '\n';
    }
    out.flush();
}

bool FigureReport::AllMet() const
{
    return m_allMet;
}

} // namespace Norvex::Bench
