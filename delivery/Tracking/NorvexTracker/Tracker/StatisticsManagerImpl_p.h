#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/AutotestExport_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFileGuard_p.h"
#include "Tracking/NorvexTracker/Tracker/DocumentRemover_p.h"
#include "Tracking/NorvexTracker/Tracker/INetworkManager_p.h"
#include "Tracking/NorvexTracker/Tracker/PackageFiller_p.h"
#include "Tracking/NorvexTracker/Tracker/PassedOver_p.h"
#include "Tracking/NorvexTracker/Tracker/ReadAhead_p.h"
#include "Tracking/NorvexTracker/Tracker/RefusalPolicy_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/SenderRunLock_p.h"
#include "Tracking/NorvexTracker/Tracker/StatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"
#include "foundation/TrackingConsent.h"
#include "util/Scheduler.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Norvex::Tracking {

// The delivery cycles of a StatisticsManager. A document is taken only by creating its lock
// exclusively, and the lock is held until the package's outcome is known, so two senders on
// one folder never deliver the same document; and one sender at a time works on a folder,
// under its run lock.
class NORVEXTRACKER_NO_EXPORT StatisticsManagerImpl
{
public:
    static constexpr int PackageLimit = PackageFiller::PackageLimit;
    static constexpr int MaxPackageEvents = PackageFiller::MaxPackageEvents;
    static constexpr qint64 MaxDocumentBytes = PackageFiller::MaxDocumentBytes;
    // Held by the one sender working on a folder ("<folder>/NorvexStatistics.run.lock").
    static constexpr const char* RunLockName = SenderRunLock::Name;

    explicit StatisticsManagerImpl(StatisticsManager* owner);
    ~StatisticsManagerImpl();

    StatisticsManagerImpl(const StatisticsManagerImpl&) = delete;
    StatisticsManagerImpl& operator=(const StatisticsManagerImpl&) = delete;

    // Reads the command line and takes the folder's run lock; then creates the network client,
    // asks the server whether this run may deliver and clears stale locks. False when there
    // is no cache folder entry. When another live sender holds the run lock, the lock can be
    // neither judged nor cleared, or the server's wait recorded in the folder is not over
    // (the outcome says so in both cases), nothing else is done (AnotherSenderRuns()) but the
    // deletion of what a revocation of consent left.
    bool ParseArguments(int argc, char* argv[]);
    bool AnotherSenderRuns() const { return m_anotherSender; }

    enum class RunLock
    {
        Taken,         // held by this run (or no lock can be made there at all)
        HeldByAnother, // a live sender holds it
        Unusable,      // something stands there that cannot be judged nor cleared
    };
    // Takes the run lock of the folder, clearing whatever stands there that no live sender
    // holds. A folder where no lock can be made at all is worked unlocked.
    RunLock TakeRunLock();
    // "<folder>/NorvexStatistics.run.lock"
    QString RunLockPath() const;
    NORVEX_AUTOTEST_EXPORT bool HoldsRunLock() const { return m_runLock.IsLocked(); }

    // Called when a chain that found nothing more has just released its run lock, before its
    // last look at the folder (lets tests act in that instant).
    NORVEX_AUTOTEST_EXPORT void SetAfterRunLockReleased(std::function<void()> hook) { m_afterRunLockReleased = std::move(hook); }

    // Works on `folder` through `networkManager`, as ParseArguments does with the client it
    // creates (the settings exchange is the caller's matter here).
    void Attach(const QString& folder, std::unique_ptr<INetworkManager> networkManager);

    // Removes the locks that ended processes left behind; a lock whose owner lives stays.
    void ClearLocks();

    // One delivery cycle.
    void SendNext();

    // Fills one package from `files` and hands it to the network client; true when it did.
    bool SendBatch(const QStringList& files);

    // PackageFiller::ReadEvent.
    QSharedPointer<TraceableEvent> ReadEvent(const QString& path, LockFileGuard& lock);

    void UnlockFiles(std::vector<LockFileGuard>& locks);
    void RemoveFiles(const QStringList& files);

    // Returns once every delivered document handed to the remover is deleted and unlocked.
    void WaitForRemovals();

    void SetOutcome(StatisticsManager::Outcome outcome) { m_outcome = outcome; }
    StatisticsManager::Outcome GetOutcome() const { return m_outcome; }

private:
    using Batch = PackageFiller::Package;

    // SendBatch over `files` from index `next`, `next` moving as in PackageFiller::Fill.
    bool SendBatchFrom(const QStringList& files, const QString& prefix, int& next);
    // Sends the next package of the remembered listing.
    bool SendFromListing();
    // The file names of the unlocked documents of the folder, in file-system order: a listing
    // of a large backlog is held for many cycles, and the folder part would repeat in every
    // entry.
    QStringList FindEventFileNames();
    // Fills the next package of the remembered listing while the one ahead is on its way, so
    // that our file work overlaps the server's; it is sent only after that one has been
    // delivered, and released unsent when the run ends first.
    void PrepareNext();
    bool SendData(Batch batch);
    void OnDelivered(INetworkManager::PackageResult result, const QStringList& files,
                     std::vector<LockFileGuard>& locks);
    // Sends the next document of a refused package on its own; false when none is left, and
    // then `ended` when the split's refusals ended the run (the server refuses everything).
    bool SendSingle(bool& ended);
    void EndRefusedByServer();
    // Ends the chain: waits for the deletions, gives up the run lock and emits finished().
    // After a chain that found nothing more, it first looks at the folder once more: a
    // document that came while the lock was held may have been stored by a host whose sender
    // exited on seeing our lock, so the chain goes on if it can take the lock again.
    void Finish(bool foundNothingMore);
    // Ends the chain early with `outcome`: a package read ahead is released unsent.
    void EndRun(StatisticsManager::Outcome outcome);

    // Ends the run because the host recorded that consent is not given; a revocation also
    // deletes what this run can still take.
    void EndWithoutConsent(TrackingConsent consent);
    // Deletes what a revocation left (every document nobody holds) and says how many went.
    void PurgeRevoked();

    StatisticsManager* q;
    QString m_cacheFolder;
    StatisticsManager::Outcome m_outcome = StatisticsManager::Outcome::Delivered;
    // What this run does not try again (one set, whatever the reason), and the deletion of
    // delivered documents, which adds those it cannot delete.
    PassedOver m_passedOver;
    DocumentRemover m_remover;
    PackageFiller m_filler;
    // The last listing (file names in m_cacheFolder), its documents taken a few ahead of the
    // packages; the folder is listed again only once it is used up, so a backlog of N
    // documents is listed O(1) times, not once per package.
    ReadAhead m_readAhead{m_filler};
    std::optional<Batch> m_prepared;
    RefusalPolicy m_refusals;
    LockFileGuard m_runLock;
    bool m_anotherSender = false;
    int m_runLockError = 0;
    std::function<void()> m_afterRunLockReleased;
    std::unique_ptr<INetworkManager> m_networkManager;
    Util::Scheduler<StatisticsManagerImpl> m_scheduler;
};

} // namespace Norvex::Tracking
