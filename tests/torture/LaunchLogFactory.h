#pragma once

#include "foundation/ILoggerFactory.h"

#include <string>

namespace NorvexTorture {

// Gives the library a LaunchLog writing to one file.
class LaunchLogFactory : public Norvex::App::ILoggerFactory
{
public:
    explicit LaunchLogFactory(std::string path);
    std::shared_ptr<Norvex::App::ILogger> CreateLogger(const std::string& name, int level) override;

private:
    std::string m_path;
};

} // namespace NorvexTorture
