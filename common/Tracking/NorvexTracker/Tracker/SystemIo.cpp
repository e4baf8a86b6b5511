/*
 * Loops around raw reads and writes: the write loop carries on after short counts until the buffer
 * is out, the read loop ends at the first uninterrupted result.
 */
#include "Tracking/NorvexTracker/Tracker/SystemIo_p.h"

#include <cerrno>

namespace Norvex::Tracking {

bool SystemIo::WriteAll(int fd, const void* data, size_t size, Writer writer)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = writer(fd, next, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = EIO;
        if (written <= 0)
            return false;
        // A short write is no failure: of 10 bytes with 4 taken, the next turn offers the
        // remaining 6.
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

ssize_t SystemIo::Read(int fd, void* data, size_t size)
{
    ssize_t got;
    do {
        got = ::read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace Norvex::Tracking
