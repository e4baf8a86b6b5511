#pragma once

#include "foundation/ILogger.h"

#include <string>

// Writes the library's host-side log lines to standard output as "host-log: <message>", so a
// test can read what the host was told.
class E2eHostLogger : public Norvex::App::ILogger
{
public:
    void Log(int level, const std::string& message, const Norvex::App::LogLocation& where) override;
    bool IsEnabled(int level) const override;
};
