#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace Norvex::Tracking {

// read(2) and write(2) as the library needs them everywhere: a signal that interrupts a call
// (the host may have handlers of its own) only makes it try again. Async-signal-safe, so the
// launcher may use it between fork and exec.
class SystemIo
{
public:
    // What writes the bytes; write(2) unless a test stands in for a full disk.
    using Writer = ssize_t (*)(int fd, const void* data, size_t size);

    // Writes all `size` bytes; false, with errno set, when not everything could be written
    // (EIO when the system took nothing without saying why).
    static bool WriteAll(int fd, const void* data, size_t size, Writer writer = &::write);

    // One read(2); what it returned.
    static ssize_t Read(int fd, void* data, size_t size);
};

} // namespace Norvex::Tracking
