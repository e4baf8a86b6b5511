/*
 * Keeps log lines in memory in order of arrival, for tests to compare afterwards.
 */
#pragma once

#include "foundation/ILogger.h"

#include <mutex>
#include <string>
#include <vector>

// A host logger that keeps every line it is given.
class RecordingLogger : public Norvex::App::ILogger
{
public:
    struct Line
    {
        int level = 0;
        std::string message;
        Norvex::App::LogLocation where;
    };

    explicit RecordingLogger(bool enabled = true) : m_enabled(enabled) {}

    void Log(int level, const std::string& message, const Norvex::App::LogLocation& where) override;
    bool IsEnabled(int level) const override;

    std::vector<Line> Lines() const;
    std::vector<std::string> Messages() const;

private:
    // Reported by IsEnabled only: Log stores a line even when this is false.
    bool m_enabled;
    // Guards m_lines; mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};
