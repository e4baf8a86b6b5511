#include "bench/FolderFloor.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Norvex::Bench {

FolderFloor::FolderFloor(const QString& folder)
    : m_prefix(QFile::encodeName(folder).toStdString() + '/')
    , m_owner(std::to_string(::getpid()) + "\nbench_delivery\nlocalhost\n")
{
}

FolderFloor::~FolderFloor()
{
    Release(m_held);
    if (m_carried.lock >= 0) {
        std::vector<Held> carried{m_carried};
        Release(carried);
    }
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
    const std::string path = m_prefix + m_names[m_next++];
    const std::string lockPath = path + ".lock";
    const int lock = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lock < 0)
        return false;
    m_carried = {path, lock};
    if (::flock(lock, LOCK_EX) != 0
        || ::write(lock, m_owner.data(), m_owner.size()) != static_cast<ssize_t>(m_owner.size()))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
    if (fd < 0)
        return false;
    struct stat info;
    bool read = ::fstat(fd, &info) == 0;
    if (read) {
        // One byte more than it holds: the short read says the end was reached.
        m_carriedText.resize(static_cast<int>(info.st_size) + 1);
        read = ::read(fd, m_carriedText.data(), static_cast<size_t>(m_carriedText.size())) == info.st_size;
        m_carriedText.chop(1);
    }
    ::close(fd);
    return read;
}

bool FolderFloor::Take(int limit, QByteArray& events)
{
    Release(m_held);
    events.clear();
    for (;;) {
        if (m_carried.lock < 0) {
            if (m_next >= m_names.size())
                break;
            if (!TakeNext())
                return false;
        }
        if (!events.isEmpty() && events.size() + m_carriedText.size() >= limit)
            break; // opens the next package
        m_held.push_back(m_carried);
        m_carried = Held();
        events += m_carriedText;
    }
    return !events.isEmpty();
}

bool FolderFloor::Remove()
{
    bool removed = true;
    for (Held& held : m_held) {
        removed = ::unlink(held.path.c_str()) == 0 && removed;
        removed = ::unlink((held.path + ".lock").c_str()) == 0 && removed;
        ::close(held.lock);
        held.lock = -1;
    }
    m_held.clear();
    return removed;
}

void FolderFloor::Release(std::vector<Held>& held)
{
    for (const Held& one : held) {
        ::unlink((one.path + ".lock").c_str());
        ::close(one.lock);
    }
    held.clear();
}

} // namespace Norvex::Bench
