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

// What becomes of documents the server refuses in one run, judged by what the server did.
// One bad document must not hold back the others: a refused package's documents are sent
// again one at a time (a split), and a document refused on its own is bad only when the
// server takes others: a single refused before the server took anything, or a split whose
// every document is refused, says the server refuses everything (a moved endpoint answering
// 404, a misrouted proxy). Then nothing is set aside, no more singles are posted, and the run
// ends as failed. Even so, no more than a few documents are set aside in one run: a server
// that refuses all but a few must not empty the backlog into `rejected/`.
class RefusalPolicy
{
public:
    static constexpr int MaxSetAsidePerRun = 5;

    enum class Verdict
    {
        SendOneByOne,     // queued to be sent alone (TakeSingle)
        SetAside,         // the server takes other documents: this one is bad
        Keep,             // kept in place for a later run (TakeKept)
        ServerRefusesAll, // a whole split was refused: keep everything, end the run as failed
    };

    // A package of `files` was refused.
    Verdict Refused(const QStringList& files);
    // The server took a package; returns what is now proven bad, to be set aside.
    QStringList Delivered();
    // The next document to send on its own; empty when none is left.
    QString TakeSingle();
    // The singles left of a split could not be sent (gone, locked): what its refusals say.
    Verdict SplitEnded();
    // At the end of a run: what was kept, for a later run.
    QStringList TakeKept();
    void Clear();

private:
    // Takes the allowance of one document set aside; false when this run's is used up.
    bool Allow();
    // Moves what cannot be set aside within the allowance to the kept ones.
    QStringList Allowed(QStringList files);

    QStringList m_singles;
    QStringList m_kept;
    // The split under way: its documents refused so far, and whether any of it was taken.
    bool m_inSplit = false;
    bool m_splitTaken = false;
    QStringList m_splitRefused;
    bool m_deliveredAny = false;
    int m_setAside = 0;
};

} // namespace Norvex::Tracking
