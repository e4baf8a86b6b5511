#include "SenderLogFile.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString SenderLogFile::PathFor(const QString& cacheFolder)
{
    QString folder = QDir::cleanPath(cacheFolder);
    return QFileInfo(folder).dir().filePath(QStringLiteral("NorvexStatistics.log"));
}

SenderLogFile::SenderLogFile(const QString& path)
    : m_path(QFile::encodeName(path))
{
    Open();
    if (m_fd >= 0 && m_size > MaxBytes) {
        // Each run starts below the bound; senders that rotate at once lose only old lines.
        ::rename(m_path.constData(), (m_path + ".1").constData());
        ::close(m_fd);
        m_fd = -1;
        Open();
    }
    if (m_fd >= 0)
        google::AddLogSink(this);
}

SenderLogFile::~SenderLogFile()
{
    if (m_fd >= 0) {
        google::RemoveLogSink(this);
        ::close(m_fd);
    }
}

void SenderLogFile::Open()
{
    // Never through a link, and never blocking on whatever else might sit at that name.
    m_fd = ::open(m_path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  Norvex::Tracking::CacheFolder::PrivateFileMode);
    struct stat info;
    if (m_fd >= 0 && (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(m_fd);
        m_fd = -1;
    }
    // The log names the user's folders and products: private whatever the umask, also a
    // file an older sender made readable to others.
    if (m_fd >= 0 && (info.st_mode & 07777) != Norvex::Tracking::CacheFolder::PrivateFileMode)
        ::fchmod(m_fd, Norvex::Tracking::CacheFolder::PrivateFileMode);
    m_size = m_fd >= 0 ? info.st_size : 0;
}

void SenderLogFile::send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
                         int line, const google::LogMessageTime& time, const char* message, size_t length)
{
    (void)fullFilename;
    std::string text = google::LogSink::ToString(severity, baseFilename, line, time, message, length);
    text.push_back('\n');
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        return;
    if (m_size > MaxBytes) {
        ::rename(m_path.constData(), (m_path + ".1").constData());
        ::close(m_fd);
        Open();
        if (m_fd < 0)
            return;
    }
    // One write per line: senders of other products' versions append to the same file.
    ssize_t written;
    do {
        written = ::write(m_fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written > 0)
        m_size += written;
}
