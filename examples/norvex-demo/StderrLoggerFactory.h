#pragma once

#include "foundation/ILoggerFactory.h"

namespace NorvexDemo {

// Hands the library loggers that write to stderr; `maxLevel` below 0 silences them.
class StderrLoggerFactory : public Norvex::App::ILoggerFactory
{
public:
    explicit StderrLoggerFactory(int maxLevel);

    std::shared_ptr<Norvex::App::ILogger> CreateLogger(const std::string& name, int level) override;

private:
    const int m_maxLevel;
};

} // namespace NorvexDemo
