/*
 * Notes each request, then returns the same shared logger, which may be null.
 */
#include "manager/RecordingLoggerFactory.h"

std::shared_ptr<Norvex::App::ILogger> RecordingLoggerFactory::CreateLogger(const std::string& name, int level)
{
    m_requests.push_back({name, level});
    return m_logger;
}
