/*
 * Filters log lines by level, remembers the latest general one and prints those up to m_maxLevel,
 * all under one mutex so that threads neither mix their lines nor race with LastNote.
 */
#include "norvex-demo/StderrLogger.h"

#include <iostream>

namespace NorvexDemo {

StderrLogger::StderrLogger(std::string name, int maxLevel) : m_name(std::move(name)), m_maxLevel(maxLevel) {}

void StderrLogger::Log(int level, const std::string& message, const Norvex::App::LogLocation& where)
{
    if (!IsEnabled(level))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (message.rfind("Add event to cache ", 0) != 0)
        m_lastNote = message;
    if (level > m_maxLevel)
        return;
    std::string file = where.file;
    const auto slash = file.find_last_of('/');
    if (slash != std::string::npos)
        file = file.substr(slash + 1);
    std::cerr << "[" << m_name << " " << level << "] " << message << "  (" << file << ":" << where.line << ")"
              << std::endl;
}

bool StderrLogger::IsEnabled(int level) const
{
    // With m_maxLevel at -1, a level 2 line still passes: Log keeps it but prints nothing.
    return level <= m_maxLevel || level <= KeptLevel;
}

std::string StderrLogger::LastNote() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastNote;
}

} // namespace NorvexDemo
