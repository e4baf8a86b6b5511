#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QString>
#include <QStringList>

namespace Norvex::Tracking {

// What becomes of documents the server refuses in one run. One bad document must not hold
// back the others: a refused package's documents are sent again one at a time, and a single
// refused document is set aside, but only once the server has taken a package of this run:
// a server that refuses everything (a wrong address answering 404, say) must not make us set
// aside the whole backlog, so until then refused documents are kept in place.
class RefusalPolicy
{
public:
    enum class Verdict
    {
        SendOneByOne,       // queued to be sent alone (TakeSingle)
        SetAside,           // the server takes other packages: this one is bad
        KeepUntilDelivered, // kept until the server takes something (Delivered) or the run ends
    };

    // A package of `files` was refused.
    Verdict Refused(const QStringList& files);
    // The server took a package; returns what was kept, to be set aside now.
    QStringList Delivered();
    // The next document to send on its own; empty when none is left.
    QString TakeSingle();
    // At the end of a run in which the server took nothing: what was kept, for a later run.
    QStringList TakeKept();
    void Clear();

private:
    QStringList m_singles;
    QStringList m_kept;
    bool m_deliveredAny = false;
};

} // namespace Norvex::Tracking
