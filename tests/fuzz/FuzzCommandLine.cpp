// Any list of arguments (NUL-separated in the input): the readers take records off the front
// without crashing, and what they read writes back to the same entries.
#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Norvex::Tracking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> storage{"NorvexStatistics"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            storage.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    storage.push_back(current);
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());

    QStringList list = ArgumentsToList(static_cast<int>(argv.size()), argv.data());
    const QStringList original = list;
    NorvexSoftwareStatisticsInitParams params;
    NorvexProxySettings proxy;
    list >> params >> proxy;

    if (original.size() >= 11) {
        QStringList written;
        written << params << proxy;
        if (written.mid(0, 9) != original.mid(0, 9) || list != original.mid(11))
            std::abort();
    } else if (!list.isEmpty()) {
        std::abort();
    }
    return 0;
}
