#pragma once

#include "foundation/LogLocation.h"

#include <string>

namespace Norvex::App {

// A named logger the host makes for the library.
class ILogger
{
public:
    virtual ~ILogger() = default;
    virtual void Log(int level, const std::string& message, const LogLocation& where) = 0;
    virtual bool IsEnabled(int level) const = 0;
};

} // namespace Norvex::App
