/*
 * Gathers the .xml files of a folder into packages of joined contents, holding a lock on each file
 * for as long as its package does. List reads the names once, then repeated Take calls walk
 * through them, and a file that doesn't fit waits in m_carried for the next package. Remove
 * deletes a package's files when they are done with; merely dropping the package gives up the
 * locks and leaves the files in place.
 */
#include "bench/FolderFloor.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace Norvex::Bench {

FolderFloor::Package::~Package()
{
    Release();
}

FolderFloor::Package::Package(Package&& other) noexcept
    : m_events(std::move(other.m_events))
    , m_held(std::exchange(other.m_held, {}))
{
}

FolderFloor::Package& FolderFloor::Package::operator=(Package&& other) noexcept
{
    if (this != &other) {
        Release();
        m_events = std::move(other.m_events);
        m_held = std::exchange(other.m_held, {});
    }
    return *this;
}

bool FolderFloor::Package::Remove()
{
    bool removed = true;
    for (const Held& held : m_held) {
        // The unlink() stands before "&& removed" so that it runs even after an earlier failure.
        // The descriptor is closed last, which keeps the flock until both names have been dealt
        // with.
        removed = ::unlink(held.path.c_str()) == 0 && removed;
        removed = ::unlink((held.path + ".lock").c_str()) == 0 && removed;
        ::close(held.lock);
    }
    m_held.clear();
    m_events.clear();
    return removed;
}

void FolderFloor::Package::Release()
{
    for (const Held& held : m_held) {
        ::unlink((held.path + ".lock").c_str());
        ::close(held.lock);
    }
    m_held.clear();
    m_events.clear();
}

FolderFloor::FolderFloor(const QString& folder)
    : m_prefix(QFile::encodeName(folder).toStdString() + '/')
{
}

bool FolderFloor::List()
{
    DIR* folder = ::opendir(m_prefix.c_str());
    if (!folder)
        return false;
    m_names.clear();
    m_next = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const size_t length = std::strlen(entry->d_name);
        if (length > 4 && std::strcmp(entry->d_name + length - 4, ".xml") == 0)
            m_names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    return true;
}

bool FolderFloor::TakeNext()
{
    // The index advances before anything can fail, so a name that couldn't be taken is passed over
    // until List runs again. The caller ensures that a name is left.
    const std::string path = m_prefix + m_names[m_next++];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME);
    if (fd < 0)
        return false;
    const std::string lockPath = path + ".lock";
    struct stat info;
    struct stat lock;
    // Two locks are taken without waiting: flock() on the open file, and a hard link, which fails
    // if the .lock name already exists.
    if (::fstat(fd, &info) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0
        || ::link(path.c_str(), lockPath.c_str()) != 0) {
        ::close(fd);
        return false;
    }
    m_carried.m_held.push_back({path, fd});
    // link() works on the path, which may have been replaced since open(); equal inodes show that
    // the lock name refers to the file being read.
    if (::lstat(lockPath.c_str(), &lock) != 0 || lock.st_ino != info.st_ino)
        return false;
    // One byte more than it holds: the short read says the end was reached.
    QByteArray& text = m_carried.m_events;
    text.resize(static_cast<int>(info.st_size) + 1);
    const bool read = ::read(fd, text.data(), static_cast<size_t>(text.size())) == info.st_size;
    text.chop(1);
    return read;
}

// False means either a failure or nothing left. A failure leaves `package` untouched and releases
// the files gathered so far; otherwise the assignment releases whatever `package` still held, so
// call Remove before reusing it.
bool FolderFloor::Take(int limit, Package& package)
{
    Package taken;
    for (;;) {
        if (m_carried.m_held.empty()) {
            if (m_next >= m_names.size())
                break;
            if (!TakeNext())
                return false;
        }
        const QByteArray& text = m_carried.m_events;
        // With a limit of 1000, 600 bytes gathered and 400 to come, the package closes at 600, as
        // the sum must stay below the limit. The first file goes in whatever its size, or an
        // oversized one would block the walk.
        if (!taken.m_events.isEmpty() && taken.m_events.size() + text.size() >= limit)
            break; // opens the next package
        taken.m_events += text;
        taken.m_held.push_back(std::move(m_carried.m_held.front()));
        m_carried.m_held.clear();
        m_carried.m_events.clear();
    }
    package = std::move(taken);
    return !package.Events().isEmpty();
}

} // namespace Norvex::Bench
