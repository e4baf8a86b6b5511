#include "bench/PosixFloor.h"

#include <QFile>

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Norvex::Bench {

PosixFloor::PosixFloor(const QString& folder, const std::string& tag)
    : m_prefix(QFile::encodeName(folder).toStdString() + '/')
    , m_tag(tag)
    , m_threadId(static_cast<long>(::syscall(SYS_gettid)))
{
}

const std::string& PosixFloor::Store(const QByteArray& document)
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    char name[64];
    // A running number keeps names apart within a millisecond without a second try.
    std::snprintf(name, sizeof name, "%lld-%ld%s%ld.xml", ms, m_threadId, m_tag.c_str(), ++m_sequence % 1000);
    m_path = m_prefix + name;
    m_lockPath = m_path + ".lock";

    const int lock = ::open(m_lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock < 0) {
        m_path.clear();
        return m_path;
    }
    ::close(lock);
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (::write(fd, document.constData(), static_cast<size_t>(document.size())) != document.size())
            m_path.clear();
        ::close(fd);
    } else {
        m_path.clear();
    }
    ::unlink(m_lockPath.c_str());
    return m_path;
}

} // namespace Norvex::Bench
