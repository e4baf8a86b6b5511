#pragma once

#include "foundation/ILogger.h"

#include <memory>
#include <string>

namespace Norvex::App {

// The host's factory of loggers; the library asks it for the loggers it writes to.
class ILoggerFactory
{
public:
    virtual ~ILoggerFactory() = default;
    virtual std::shared_ptr<ILogger> CreateLogger(const std::string& name, int level) = 0;
};

} // namespace Norvex::App
