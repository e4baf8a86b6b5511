#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QtGlobal>

#include <string_view>

namespace Norvex::Tracking {

// What reads one folder's entries for FolderReader, one backend each (LinuxFolderLister,
// PortableFolderLister); see FolderReader for what each call means.
class FolderLister
{
public:
    // What an entry is: documents are regular files or links to them, nothing else.
    enum class Kind
    {
        Other,
        Regular,
        LinkToRegular,
    };

    virtual ~FolderLister() = default;
    virtual bool IsOpen() const = 0;
    virtual bool Next(std::string_view& name) = 0;
    virtual Kind CurrentKind() = 0;
    virtual bool CurrentIsLink() = 0;
    virtual bool HasLockFile(const char* name) const = 0;
    virtual qint64 StoredNs(const char* name) const = 0;
    virtual bool Remove(const char* name) const = 0;
};

} // namespace Norvex::Tracking
