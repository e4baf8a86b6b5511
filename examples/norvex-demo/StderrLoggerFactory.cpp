#include "norvex-demo/StderrLoggerFactory.h"

#include "norvex-demo/StderrLogger.h"

namespace NorvexDemo {

StderrLoggerFactory::StderrLoggerFactory(int maxLevel) : m_maxLevel(maxLevel) {}

std::shared_ptr<Norvex::App::ILogger> StderrLoggerFactory::CreateLogger(const std::string& name, int)
{
    // The level the library asks for is the one it writes at; what shows is the host's choice.
    auto logger = std::make_shared<StderrLogger>(name, m_maxLevel);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loggers.push_back(logger);
    return logger;
}

std::string StderrLoggerFactory::LastNote() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_loggers.rbegin(); it != m_loggers.rend(); ++it) {
        const std::string note = (*it)->LastNote();
        if (!note.empty())
            return note;
    }
    return std::string();
}

} // namespace NorvexDemo
