#pragma once

#include "NorvexTrackerExport.h"

#include "foundation/ioPath.h"

#include <map>
#include <mutex>
#include <string>

namespace Norvex::Core {

// Finds the programs that belong to the application.
class NORVEXTRACKER_EXPORT AppLocations
{
public:
    static const AppLocations& GetLocations();

    // Makes `ResolveComponent(name)` answer `path` first; an empty path forgets the entry. A
    // product with a layout of its own points the library at its sender this way.
    static void RegisterComponent(const std::string& name, const std::string& path);

    virtual ~AppLocations() = default;

    // Looks for an executable file named `name` in, in order: the registered path, the folder
    // of the running executable, the folder of the loaded library, the library's libexec
    // folder found relative to the library (so a moved install prefix still works), and the
    // libexec folder of the prefix the library was built for. Empty when none is found.
    virtual Norvex::ioPath ResolveComponent(const std::string& name) const;
    virtual Norvex::ioPath ResolveExecutable(const Norvex::ioPath& path) const;

private:
    AppLocations() = default;
    AppLocations(const AppLocations&) = delete;
    AppLocations& operator=(const AppLocations&) = delete;

    static AppLocations& Mutable();

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_registered;
};

} // namespace Norvex::Core
