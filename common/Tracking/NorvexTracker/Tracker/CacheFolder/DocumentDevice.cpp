/*
 * Feeds a descriptor's bytes to a QIODevice reader until the file ends, a read fails, the limit is
 * passed or a NUL turns up. Whichever comes first sets m_ended, and the descriptor is not read
 * again after that.
 */
#include "Tracking/NorvexTracker/Tracker/CacheFolder/DocumentDevice_p.h"

#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace Norvex::Tracking {

DocumentDevice::DocumentDevice(int fd, qint64 limit)
    : m_fd(fd)
    , m_left(limit)
{
}

DocumentDevice::~DocumentDevice()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

qint64 DocumentDevice::readData(char* data, qint64 maxSize)
{
    if (m_ended || maxSize <= 0)
        return m_ended ? -1 : 0;
    // One byte past the limit is enough to tell that the document is too large.
    const qint64 wanted = qMin(maxSize, m_left + 1);
    const ssize_t got = SystemIo::Read(m_fd, data, static_cast<size_t>(wanted));
    if (got < 0) {
        m_failed = true;
        m_ended = true;
        return -1;
    }
    if (got == 0) {
        m_ended = true;
        return -1;
    }
    // With 10 bytes left, 11 are asked for; if 11 come, this whole chunk is withheld, though
    // earlier ones were already handed out.
    if (got > m_left) {
        m_exceeded = true;
        m_ended = true;
        return -1;
    }
    m_left -= got;
    if (const void* nul = std::memchr(data, '\0', static_cast<size_t>(got))) {
        m_ended = true;
        return static_cast<const char*>(nul) - data;
    }
    return got;
}

qint64 DocumentDevice::writeData(const char*, qint64)
{
    return -1;
}

} // namespace Norvex::Tracking
