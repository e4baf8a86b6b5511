/*
 * Registers the object with glog as a sink for as long as it lives and copies each line under a
 * mutex, so lines may arrive from other threads while a test reads them.
 */
#include "manager/GlogCapture.h"

GlogCapture::GlogCapture()
{
    google::AddLogSink(this);
}

GlogCapture::~GlogCapture()
{
    google::RemoveLogSink(this);
}

void GlogCapture::send(google::LogSeverity severity, const char*, const char*, int,
                       const google::LogMessageTime&, const char* message, size_t messageLength)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({severity, std::string(message, messageLength)});
}

std::vector<GlogCapture::Line> GlogCapture::Lines() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> GlogCapture::Messages(google::LogSeverity severity) const
{
    std::vector<std::string> messages;
    // Filters the copy that Lines returns, so the mutex is not held here.
    for (const Line& line : Lines()) {
        if (line.severity == severity)
            messages.push_back(line.message);
    }
    return messages;
}
