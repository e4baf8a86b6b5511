#pragma once

namespace Norvex::Bench {

// This process's resident memory as the kernel reports it.
class ResidentMemory
{
public:
    // VmRSS of /proc/self/status in KiB; -1 when it cannot be read.
    static long CurrentKiB();
};

} // namespace Norvex::Bench
