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

#include <QByteArray>
#include <QString>

#include <memory>

class QDirIterator;

namespace Norvex::Tracking {

// The portable backend's lister: QDirIterator and QFileInfo, paths looked up anew each time.
class PortableFolderLister : public FolderLister
{
public:
    PortableFolderLister(const QString& folder, bool followLink);
    ~PortableFolderLister() override;
    PortableFolderLister(const PortableFolderLister&) = delete;
    PortableFolderLister& operator=(const PortableFolderLister&) = delete;

    bool IsOpen() const override;
    bool Next(std::string_view& name) override;
    Kind CurrentKind() override;
    bool CurrentIsLink() override;
    bool HasLockFile(const char* name) const override;
    qint64 StoredNs(const char* name) const override;
    bool Remove(const char* name) const override;

private:
    QString m_prefix;
    bool m_followLink = true;
    std::unique_ptr<QDirIterator> m_iterator;
    QByteArray m_name;
};

} // namespace Norvex::Tracking
