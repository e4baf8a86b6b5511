#pragma once

#include <QString>

#include <memory>
#include <string>

namespace Norvex::Bench {

// A new, empty ext4 file system for one measurement: an image file, formatted and
// loop-mounted at a folder of its own, unmounted and removed again when the object goes. On
// a file system that has seen mass deletions, creating and deleting files stays slower for
// minutes; a fresh one makes figures repeatable and lets two of them be compared fairly.
// Mounting needs root and the usual tools (mkfs.ext4, mount, umount).
class ScratchFileSystem
{
public:
    // The file system mounted at `mountPoint` (made if missing), its image beside it; null,
    // with `whyNot` saying why, when that cannot be done here. `sizeMiB` is the image's size
    // (sparse), `inodes` the number of files and folders it can hold.
    static std::unique_ptr<ScratchFileSystem> Make(const QString& mountPoint, int sizeMiB, long inodes,
                                                   std::string& whyNot);

    ~ScratchFileSystem();
    ScratchFileSystem(const ScratchFileSystem&) = delete;
    ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

    const QString& Path() const { return m_mountPoint; }

private:
    ScratchFileSystem(const QString& mountPoint, const QString& image);

    QString m_mountPoint;
    QString m_image;
};

} // namespace Norvex::Bench
