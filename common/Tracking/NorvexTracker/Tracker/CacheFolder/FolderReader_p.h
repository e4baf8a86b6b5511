#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "NorvexCacheFolderConfig.h"

#include <QString>

#include <memory>
#include <string_view>

#if NORVEX_CACHE_FOLDER_LINUX
#include <dirent.h>
#else
#include <QByteArray>
class QDirIterator;
#endif

namespace Norvex::Tracking {

// Reads the entries of one folder in file-system order, one at a time, so that a lister can
// stop early. Where the build found getdents64, it reads the folder in large chunks and looks
// entries up relative to the open folder, which is what keeps a count on every event cheap;
// elsewhere, and when the build is asked for the portable backend, QDirIterator does it.
class FolderReader
{
public:
    // What an entry is: documents are regular files or links to them, nothing else.
    enum class Kind
    {
        Other,
        Regular,
        LinkToRegular,
    };

    // With `followLink` false, a link at `folder` itself is not read through (a sub-folder of
    // the cache folder must be a real one).
    explicit FolderReader(const QString& folder, bool followLink = true);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // False when the folder cannot be read; it then has no entries.
    bool IsOpen() const;

    // The next entry's name ("." and ".." are left out), ended by a NUL that `name` does not
    // count, valid until the next call; false after the last one.
    bool Next(std::string_view& name);
    // What the entry Next gave last is (a look-up only where the listing does not say).
    Kind CurrentKind();
    // Whether that entry is a symbolic link, whatever it points to.
    bool CurrentIsLink();

    // Whether "<name>.lock" exists in the folder; a link of that name counts, even a
    // dangling one.
    bool HasLockFile(const char* name) const;
    // When the entry `name` itself (not a link's target) came to be, in ns since the epoch:
    // its birth time where the file system keeps one, else its last change of status.
    // 0 when unknown.
    qint64 StoredNs(const char* name) const;
    // Deletes the entry `name` of this very folder (a link itself, never its target), even
    // when the folder's path names another by now. False, with errno set, when it cannot.
    bool Remove(const char* name) const;

private:
#if NORVEX_CACHE_FOLDER_LINUX
    int m_fd = -1;
    ssize_t m_filled = 0;
    ssize_t m_next = 0;
    const dirent64* m_entry = nullptr;
    alignas(dirent64) char m_buffer[32768];
#else
    QString m_prefix;
    bool m_followLink = true;
    std::unique_ptr<QDirIterator> m_iterator;
    QByteArray m_name;
#endif
};

} // namespace Norvex::Tracking
