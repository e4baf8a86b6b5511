#pragma once

#include "foundation/ILoggerFactory.h"
#include "manager/RecordingLogger.h"

#include <memory>
#include <string>
#include <vector>

// A host logger factory that hands out one logger (or none) and remembers what was asked.
class RecordingLoggerFactory : public Norvex::App::ILoggerFactory
{
public:
    explicit RecordingLoggerFactory(std::shared_ptr<RecordingLogger> logger) : m_logger(std::move(logger)) {}

    std::shared_ptr<Norvex::App::ILogger> CreateLogger(const std::string& name, int level) override;

    struct Request
    {
        std::string name;
        int level = 0;
    };
    std::vector<Request> Requests() const { return m_requests; }

private:
    std::shared_ptr<RecordingLogger> m_logger;
    std::vector<Request> m_requests;
};
