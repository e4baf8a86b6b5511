/*
 * Stores log lines under a mutex and returns them as copies, so one thread can read while another
 * logs.
 */
#include "manager/RecordingLogger.h"

void RecordingLogger::Log(int level, const std::string& message, const Norvex::App::LogLocation& where)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({level, message, where});
}

bool RecordingLogger::IsEnabled(int) const
{
    return m_enabled;
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> RecordingLogger::Messages() const
{
    std::vector<std::string> messages;
    // Lines() locks m_mutex itself and returns a copy; holding the lock here as well would
    // deadlock.
    for (const Line& line : Lines())
        messages.push_back(line.message);
    return messages;
}
