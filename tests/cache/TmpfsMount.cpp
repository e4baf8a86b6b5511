/*
 * Mounts a tmpfs over a folder in the constructor and detaches it in the destructor, so the mount
 * follows the object's lifetime; m_mounted, set when the mount succeeds, gates both later steps.
 */
#include "TmpfsMount.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/mount.h>

namespace CacheTest {

TmpfsMount::TmpfsMount(const QString& path, int sizeKiB, bool readOnly, int inodes)
    : m_path(path)
{
    std::string options = "size=" + std::to_string(sizeKiB) + "k,mode=0700";
    if (inodes > 0)
        options += ",nr_inodes=" + std::to_string(inodes);
    const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", flags, options.c_str()) == 0)
        m_mounted = true;
    else
        m_why = QStringLiteral("cannot mount a tmpfs (") + QString::fromLocal8Bit(std::strerror(errno))
            + QStringLiteral("); needs root or CAP_SYS_ADMIN");
}

TmpfsMount::~TmpfsMount()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
}

bool TmpfsMount::MakeReadOnly()
{
    // nosuid and nodev are repeated because a remount replaces the flags set at the mount; leaving
    // them out would clear them.
    return m_mounted
        && ::mount(nullptr, QFile::encodeName(m_path).constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr)
        == 0;
}

} // namespace CacheTest
