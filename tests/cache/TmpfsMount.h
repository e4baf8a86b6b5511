#pragma once

#include <QString>

namespace CacheTest {

// A small tmpfs mounted over `path` (which must exist) for as long as it lives, so a test can
// fill a file system for real. Mounting needs privileges; IsMounted() says whether it worked
// and Why() what stopped it. `inodes`, when not 0, bounds the files it can hold (the folder
// itself is one), so a test can run out of them with space to spare.
class TmpfsMount
{
public:
    TmpfsMount(const QString& path, int sizeKiB, bool readOnly = false, int inodes = 0);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool IsMounted() const { return m_mounted; }
    QString Why() const { return m_why; }

    // Makes the mounted file system read-only (true when it did).
    bool MakeReadOnly();

private:
    QString m_path;
    bool m_mounted = false;
    QString m_why;
};

} // namespace CacheTest
