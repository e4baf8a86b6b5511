/*
 * Sets up, empties and inspects the directories a bench run works in. PrepareEnvironment keeps one
 * absolute root in a function-local static that Root and FreshBelowRoot read, so it has to run
 * before them. It also exports XDG_CACHE_HOME, which moves the location CacheFolder builds on.
 */
#include "bench/BenchFolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace Norvex::Bench {

QString& BenchFolder::RootStorage()
{
    static QString root;
    return root;
}

void BenchFolder::PrepareEnvironment(const QString& root)
{
    QDir().mkpath(root);
    // Stored absolute, so a later change of working directory does not move the root.
    RootStorage() = QDir(root).absolutePath();
    const QString cache = RootStorage() + QStringLiteral("/cache");
    QDir().mkpath(cache);
    ::setenv("XDG_CACHE_HOME", QFile::encodeName(cache).constData(), 1);
}

QString BenchFolder::Root()
{
    return RootStorage();
}

QString BenchFolder::FreshBelowRoot(const QString& name)
{
    return Fresh(RootStorage() + QLatin1Char('/') + name);
}

QString BenchFolder::Fresh(const QString& path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

void BenchFolder::RemoveFiles(const QString& folder)
{
    const QByteArray native = QFile::encodeName(folder);
    DIR* dir = ::opendir(native.constData());
    if (!dir)
        return;
    // The descriptor belongs to `dir` and closedir releases it; names are unlinked relative to it,
    // without building a path for each.
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // This also skips "." and "..". An entry of unknown type is still tried, since unlinkat
        // with flags 0 refuses directories.
        if (entry->d_type != DT_DIR)
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

QString BenchFolder::CacheFolder(const QString& productKey, const QString& productVersion)
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/')
        + productKey + QLatin1Char('/') + productVersion;
}

QString BenchFolder::FileSystemType(const QString& path)
{
    struct statfs info;
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("unknown");
    switch (info.f_type) {
    case EXT4_SUPER_MAGIC:
        return QStringLiteral("ext2/ext3/ext4");
    case TMPFS_MAGIC:
        return QStringLiteral("tmpfs");
    case BTRFS_SUPER_MAGIC:
        return QStringLiteral("btrfs");
    case XFS_SUPER_MAGIC:
        return QStringLiteral("xfs");
    case OVERLAYFS_SUPER_MAGIC:
        return QStringLiteral("overlayfs");
    default:
        return QStringLiteral("0x") + QString::number(static_cast<qulonglong>(info.f_type), 16);
    }
}

long BenchFolder::CountEntries(const QString& folder)
{
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    // -1 tells a folder that cannot be opened from an empty one, which gives 0.
    if (!dir)
        return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Hidden names are left out along with "." and "..": a folder holding a.xml and .b counts
        // 1.
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

} // namespace Norvex::Bench
