#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderLister_p.h"

#include <QString>

#include <memory>
#include <string_view>

namespace Norvex::Tracking {

// Reads the entries of one folder in file-system order, one at a time, so that a lister can
// stop early, through the lister of the backend in use (FolderSystem).
class FolderReader
{
public:
    using Kind = FolderLister::Kind;

    explicit FolderReader(const QString& folder, bool followLink = true);
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // False when the folder cannot be read; it then has no entries.
    bool IsOpen() const { return m_lister->IsOpen(); }

    // The next entry's name ("." and ".." are left out), ended by a NUL that `name` does not
    // count, valid until the next call; false after the last one.
    bool Next(std::string_view& name) { return m_lister->Next(name); }
    // What the entry Next gave last is (a look-up only where the listing does not say).
    Kind CurrentKind() { return m_lister->CurrentKind(); }
    // Whether that entry is a symbolic link, whatever it points to.
    bool CurrentIsLink() { return m_lister->CurrentIsLink(); }

    // Whether "<name>.lock" exists in the folder; a link of that name counts, even a
    // dangling one.
    bool HasLockFile(const char* name) const { return m_lister->HasLockFile(name); }
    // When the entry `name` itself (not a link's target) came to be, in ns since the epoch:
    // its birth time where the file system keeps one, else its last change of status.
    // 0 when unknown.
    qint64 StoredNs(const char* name) const { return m_lister->StoredNs(name); }
    // Deletes the entry `name` of this very folder (a link itself, never its target), even
    // when the folder's path names another by now. False, with errno set, when it cannot.
    bool Remove(const char* name) const { return m_lister->Remove(name); }

private:
    std::unique_ptr<FolderLister> m_lister;
};

} // namespace Norvex::Tracking
