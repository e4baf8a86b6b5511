/*
 * Declares a glog sink that stores severity and text of what it is sent and hands out copies.
 */
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

// Collects the glog lines written while it exists.
class GlogCapture : public google::LogSink
{
public:
    struct Line
    {
        google::LogSeverity severity;
        std::string message;
    };

    GlogCapture();
    ~GlogCapture() override;
    // The address of this very object is registered with glog, so a copy would not receive lines.
    GlogCapture(const GlogCapture&) = delete;
    GlogCapture& operator=(const GlogCapture&) = delete;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message, size_t messageLength) override;

    std::vector<Line> Lines() const;
    // The messages of one severity, in order.
    std::vector<std::string> Messages(google::LogSeverity severity) const;

private:
    // Mutable, so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};
