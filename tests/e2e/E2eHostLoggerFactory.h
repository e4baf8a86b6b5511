#pragma once

#include "foundation/ILoggerFactory.h"

// Hands the library loggers that print to standard output.
class E2eHostLoggerFactory : public Norvex::App::ILoggerFactory
{
public:
    std::shared_ptr<Norvex::App::ILogger> CreateLogger(const std::string& name, int level) override;
};
