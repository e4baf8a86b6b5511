/*
 * Finds a helper program by name: ResolveComponent builds an ordered list of candidate paths and
 * returns the first that is an executable file. A path set through RegisterComponent comes first,
 * then folders derived from the running program and the loaded library, then a fixed folder. The
 * registrations live in one process-wide object, created on first use and guarded by its mutex.
 */
#include "foundation/AppLocations.h"

#include <QCoreApplication>
#include <QFile>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace Norvex::Core {

namespace {

bool IsExecutableFile(const std::string& path)
{
    // A directory can pass the X_OK test too; only for a directory does "/." also exist, which
    // rules it out.
    return !path.empty() && ::access(path.c_str(), X_OK) == 0
           && ::access((path + "/.").c_str(), F_OK) != 0;
}

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string RunningExecutableFolder()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        // No /proc (a system other than Linux): Qt knows the program's folder once it runs.
        if (!QCoreApplication::instance())
            return {};
        return QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    }
    // readlink writes no terminating zero, so the length it returned sets the end of the string.
    return FolderOf(std::string(buffer, static_cast<std::size_t>(length)));
}

// The folder without "..", or empty when it does not exist.
std::string RealFolder(const std::string& folder)
{
    char resolved[PATH_MAX];
    return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string LoadedLibraryFolder()
{
    Dl_info info{};
    // Asking for this function's own address names the binary that contains this code: the shared
    // library, or the program if linked in statically.
    if (::dladdr(reinterpret_cast<void*>(&LoadedLibraryFolder), &info) == 0 || !info.dli_fname)
        return {};
    char resolved[PATH_MAX];
    if (!::realpath(info.dli_fname, resolved))
        return {};
    return FolderOf(resolved);
}

} // namespace

const AppLocations& AppLocations::GetLocations()
{
    return Mutable();
}

AppLocations& AppLocations::Mutable()
{
    static AppLocations locations;
    return locations;
}

void AppLocations::RegisterComponent(const std::string& name, const std::string& path)
{
    AppLocations& locations = Mutable();
    std::lock_guard<std::mutex> lock(locations.m_mutex);
    // An empty path withdraws the registration, and the search falls back to the folders.
    if (path.empty())
        locations.m_registered.erase(name);
    else
        locations.m_registered[name] = path;
}

Norvex::ioPath AppLocations::ResolveComponent(const std::string& name) const
{
    std::vector<std::string> candidates;
    {
        // The lock covers only the map lookup, not the file system checks that follow.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto registered = m_registered.find(name);
        if (registered != m_registered.end())
            candidates.push_back(registered->second);
    }
    const std::string libraryFolder = LoadedLibraryFolder();
    // If the library is in /opt/a/lib and the relative part is "../libexec", this gives
    // /opt/a/libexec, or empty if that folder is absent.
    const std::string libexecBesideLibrary =
        libraryFolder.empty() ? std::string() : RealFolder(libraryFolder + "/" + NORVEX_LIBEXEC_FROM_LIB);
    for (const std::string& folder : {RunningExecutableFolder(), libraryFolder, libexecBesideLibrary,
                                      std::string(NORVEX_LIBEXEC_DIR)}) {
        if (!folder.empty())
            candidates.push_back(folder + "/" + name);
    }
    // A registered path that is not executable is passed over like the others; if none fits, the
    // result is an empty path.
    for (const std::string& candidate : candidates) {
        if (IsExecutableFile(candidate))
            return Norvex::ioPath(candidate);
    }
    return {};
}

Norvex::ioPath AppLocations::ResolveExecutable(const Norvex::ioPath& path) const
{
    return path;
}

} // namespace Norvex::Core
