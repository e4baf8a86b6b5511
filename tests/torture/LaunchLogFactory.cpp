/*
 * Each CreateLogger call makes a new LaunchLog appending to the one stored path; the name and
 * level are ignored.
 */
#include "LaunchLogFactory.h"

#include "LaunchLog.h"

namespace NorvexTorture {

LaunchLogFactory::LaunchLogFactory(std::string path) : m_path(std::move(path)) {}

std::shared_ptr<Norvex::App::ILogger> LaunchLogFactory::CreateLogger(const std::string&, int)
{
    return std::make_shared<LaunchLog>(m_path);
}

} // namespace NorvexTorture
