#include "norvex-demo/StderrLoggerFactory.h"

#include "norvex-demo/StderrLogger.h"

namespace NorvexDemo {

StderrLoggerFactory::StderrLoggerFactory(int maxLevel) : m_maxLevel(maxLevel) {}

std::shared_ptr<Norvex::App::ILogger> StderrLoggerFactory::CreateLogger(const std::string& name, int)
{
    // The level the library asks for is the one it writes at; what shows is the host's choice.
    return std::make_shared<StderrLogger>(name, m_maxLevel);
}

} // namespace NorvexDemo
