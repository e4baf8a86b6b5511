#include "E2eHostLoggerFactory.h"

#include "E2eHostLogger.h"

std::shared_ptr<Norvex::App::ILogger> E2eHostLoggerFactory::CreateLogger(const std::string&, int)
{
    return std::make_shared<E2eHostLogger>();
}
