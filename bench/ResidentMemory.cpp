#include "bench/ResidentMemory.h"

#include <cstdio>
#include <cstring>

namespace Norvex::Bench {

long ResidentMemory::CurrentKiB()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            std::sscanf(line + 6, "%ld", &kib);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

} // namespace Norvex::Bench
