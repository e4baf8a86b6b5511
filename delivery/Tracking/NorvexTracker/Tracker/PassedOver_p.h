#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QSet>
#include <QString>

#include <mutex>

namespace Norvex::Tracking {

// The one set of documents a sender's run does not try again: delivered but undeletable,
// refused and waiting to be sent alone or kept, unreadable, blocked, or not set aside. A
// later run starts afresh. Shared with the thread that deletes delivered documents.
class PassedOver
{
public:
    // True when `path` was not in the set yet.
    bool Add(const QString& path);
    void Remove(const QString& path);
    bool Contains(const QString& path) const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    QSet<QString> m_paths;
};

} // namespace Norvex::Tracking
