#pragma once

#include <QString>

namespace Norvex::Bench {

// The folders one bench run works in, all below one root on one file system, so that every
// pair of figures compares like with like.
class BenchFolder
{
public:
    // Points the user's cache location below `root` (before the application object exists)
    // so the tracker's folders land there too.
    static void PrepareEnvironment(const QString& root);

    static QString Root();

    // `name` below the root, made anew and empty; what an earlier run left there is removed.
    static QString FreshBelowRoot(const QString& name);
    // `path` made anew and empty.
    static QString Fresh(const QString& path);
    // Removes the files in `folder` and keeps the folder itself.
    static void RemoveFiles(const QString& folder);

    // The tracker's cache folder of a product.
    static QString CacheFolder(const QString& productKey, const QString& productVersion);

    // The file system type of `path` as the kernel names it (ext2/ext3 covers ext4).
    static QString FileSystemType(const QString& path);

    // Number of entries in `folder` (names only, no stat).
    static long CountEntries(const QString& folder);

private:
    static QString& RootStorage();
};

} // namespace Norvex::Bench
