#pragma once

#include <string>

namespace Norvex::App {

// Where a log line was written: source file, qualified function, line.
struct LogLocation
{
    std::string file;
    std::string function;
    int line = 0;
};

} // namespace Norvex::App
