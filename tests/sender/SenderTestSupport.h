/*
 * Builds event documents of a chosen size, writes them to disk, and raises or captures glog output
 * for a test. WriteDocument writes the same UTF-8 form of ToXml() that SizedEvent measures, so the
 * size asked for is the size on disk. VerboseLogging and LogCapture change process-wide glog state
 * from construction to destruction, so their scope has to enclose the run they observe.
 */
#pragma once

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace Norvex::Testing {

// An event whose document is exactly `bytes` bytes of UTF-8 (at least the size without
// padding), told apart by its "id" parameter.
inline Norvex::Tracking::TraceableEvent SizedEvent(const QString& id, int bytes)
{
    Norvex::Tracking::TraceableEvent event(QStringLiteral("Sized"));
    event.SetParameter(QStringLiteral("id"), id);
    event.SetParameter(QStringLiteral("pad"), QString());
    // Measured with an empty pad already set, so the parameter's own markup is counted. If that
    // gives 180 bytes, asking for 300 adds 120 letters, and asking for 100 adds none.
    const int bare = event.ToXml().toUtf8().size();
    event.SetParameter(QStringLiteral("pad"), QString(qMax(0, bytes - bare), QLatin1Char('p')));
    return event;
}

inline QString WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
    return path;
}

inline QString WriteDocument(const QDir& folder, const QString& name,
                             const Norvex::Tracking::TraceableEvent& event)
{
    return WriteFile(folder.filePath(name), event.ToXml().toUtf8());
}

// Turns on the verbose lines (one per document or argument) while it lives.
class VerboseLogging
{
public:
    VerboseLogging()
        : m_before(FLAGS_v)
    {
        FLAGS_v = 1;
    }
    // Puts back the earlier level, not 0, so nested guards unwind in order.
    ~VerboseLogging() { FLAGS_v = m_before; }
    VerboseLogging(const VerboseLogging&) = delete;
    VerboseLogging& operator=(const VerboseLogging&) = delete;

private:
    int m_before;
};

// Collects glog lines while it lives.
class LogCapture : public google::LogSink
{
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    using google::LogSink::send;

    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override
    {
        // glog calls a sink on whichever thread logs, so the lines are guarded.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.emplace_back(message, length);
    }

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

    int CountStartingWith(const std::string& prefix) const
    {
        int count = 0;
        // Lines() returns a copy, so the lock is not held while counting.
        for (const std::string& line : Lines())
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace Norvex::Testing
