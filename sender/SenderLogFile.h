#pragma once

#include <glog/logging.h>

#include <QByteArray>
#include <QString>

#include <mutex>

// The sender program's log: its glog lines, appended to one file per product beside the
// product's cache folders. The program never writes to a stream the host gave it, so a host
// whose standard error nobody reads cannot make it block. The file is kept small: once it
// passes MaxBytes it becomes "<file>.1" (replacing the older one) and a new file starts.
class SenderLogFile : public google::LogSink
{
public:
    static constexpr qint64 MaxBytes = 1024 * 1024;

    // "<parent of the cache folder>/NorvexStatistics.log": the cache folder is
    // "<cache location>/<product key>/<product version>", so every version of a product
    // shares one log.
    static QString PathFor(const QString& cacheFolder);

    // Opens (creates) the file and registers with glog; logs nowhere when it cannot.
    explicit SenderLogFile(const QString& path);
    ~SenderLogFile() override;
    SenderLogFile(const SenderLogFile&) = delete;
    SenderLogFile& operator=(const SenderLogFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }

    using google::LogSink::send;
    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message, size_t length) override;

private:
    void Open();

    QByteArray m_path;
    std::mutex m_mutex;
    int m_fd = -1;
    qint64 m_size = 0;
};
