#include "bench/ScratchFileSystem.h"

#include "bench/ChildProcess.h"

#include <QDir>
#include <QFile>

#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Norvex::Bench {

namespace {

std::string Tool(const char* name)
{
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

// Runs a tool to its end, its output into `log`; true when it exits with 0.
bool Run(const std::vector<std::string>& command, const std::string& log)
{
    ChildProcess child;
    return child.Start(command, log, false) && child.Wait() == 0;
}

} // namespace

ScratchFileSystem::ScratchFileSystem(const QString& mountPoint, const QString& image)
    : m_mountPoint(mountPoint)
    , m_image(image)
{
}

std::unique_ptr<ScratchFileSystem> ScratchFileSystem::Make(const QString& mountPoint, int sizeMiB, long inodes,
                                                           std::string& whyNot)
{
    if (::geteuid() != 0) {
        whyNot = "mounting a file system image needs root";
        return nullptr;
    }
    const std::string mkfs = Tool("mkfs.ext4");
    const std::string mount = Tool("mount");
    if (mkfs.empty() || mount.empty() || Tool("umount").empty()) {
        whyNot = "mkfs.ext4, mount or umount is missing";
        return nullptr;
    }
    const QString image = mountPoint + QStringLiteral(".img");
    const std::string imagePath = QFile::encodeName(image).toStdString();
    const std::string mountPath = QFile::encodeName(mountPoint).toStdString();
    const std::string log = QFile::encodeName(mountPoint + QStringLiteral(".log")).toStdString();
    QDir().mkpath(mountPoint);
    ::unlink(imagePath.c_str());
    const int fd = ::open(imagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(sizeMiB) * 1024 * 1024) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!sized) {
        whyNot = "the image file could not be made";
        ::unlink(imagePath.c_str());
        return nullptr;
    }
    // Inode tables and journal are written in full now: left to the kernel, that happens in
    // the background while the measurement runs.
    if (!Run({mkfs, "-q", "-F", "-N", std::to_string(inodes), "-E", "lazy_itable_init=0,lazy_journal_init=0",
              imagePath},
             log)) {
        whyNot = "mkfs.ext4 failed (see " + log + ")";
        ::unlink(imagePath.c_str());
        return nullptr;
    }
    if (!Run({mount, "-o", "loop", imagePath, mountPath}, log)) {
        whyNot = "mounting the image failed (see " + log + "); no loop devices here?";
        ::unlink(imagePath.c_str());
        return nullptr;
    }
    return std::unique_ptr<ScratchFileSystem>(new ScratchFileSystem(mountPoint, image));
}

ScratchFileSystem::~ScratchFileSystem()
{
    const std::string mountPath = QFile::encodeName(m_mountPoint).toStdString();
    ::sync();
    if (Run({Tool("umount"), mountPath}, QFile::encodeName(m_mountPoint + QStringLiteral(".log")).toStdString())) {
        ::unlink(QFile::encodeName(m_image).constData());
        ::rmdir(mountPath.c_str());
    }
}

} // namespace Norvex::Bench
