#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"
#include "Tracking/NorvexTracker/Tracker/SenderArguments_p.h"
#include "Tracking/NorvexTracker/Tracker/ServerWait_p.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

#include <glog/logging.h>

#include <cerrno>
#include <cstring>
#include <utility>


namespace Norvex::Tracking {

namespace {

// The folder's permissions, not its state, refuse the write.
bool IsWriteRefusal(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

StatisticsManagerImpl::StatisticsManagerImpl(StatisticsManager* owner)
    : q(owner)
    , m_remover(m_passedOver)
    , m_filler(m_passedOver)
    , m_scheduler(this, &StatisticsManagerImpl::SendNext, 0)
{
}

StatisticsManagerImpl::~StatisticsManagerImpl() = default;

void StatisticsManagerImpl::WaitForRemovals()
{
    m_remover.Wait();
}

bool StatisticsManagerImpl::ParseArguments(int argc, char* argv[])
{
    const std::optional<SenderArguments> arguments = SenderArguments::Read(argc, argv);
    if (!arguments)
        return false;
    Attach(arguments->folder, nullptr);

    // Before the settings request: a storm of launches must not become a storm of requests.
    switch (TakeRunLock()) {
    case RunLock::Taken:
        break;
    case RunLock::HeldByAnother:
        m_anotherSender = true;
        LOG(INFO) << "Another sender delivers " << m_cacheFolder.toUtf8().constData()
                  << "; it takes the documents, this one ends";
        break;
    case RunLock::Unusable:
        // Told as a failure: left alone, this would keep every sender from the folder.
        m_anotherSender = true;
        m_outcome = StatisticsManager::Outcome::RunLockBlocked;
        LOG(ERROR) << "Cannot take the run lock " << RunLockPath().toUtf8().constData() << " ("
                   << std::strerror(m_runLockError) << "): no sender can deliver this folder until "
                   << (IsWriteRefusal(m_runLockError) ? "it can be written" : "it is removed");
        break;
    }
    if (!m_anotherSender
        && ServerWait::Holds(m_cacheFolder, arguments->proxy, QDateTime::currentMSecsSinceEpoch())) {
        m_anotherSender = true; // nothing more: the server asked not to be asked yet
        m_outcome = StatisticsManager::Outcome::PackageFailed;
    }
    if (m_anotherSender) {
        // Ending early too, it deletes what a revocation left: with the run lock blocked, or
        // a server's wait recorded anew, no sender may ever get to it otherwise. The purge
        // takes each document under its lock, so what a live sender holds stays; the run's
        // outcome stays what it was.
        if (ConsentMarker::Read(m_cacheFolder) == TrackingConsent::Revoked)
            PurgeRevoked();
        return true;
    }
    m_networkManager = std::make_unique<NetworkManager>(arguments->params, arguments->proxy);
    m_networkManager->RequestSettings();
    ClearLocks();
    CacheFolder::EnforceLimit(m_cacheFolder, arguments->params.cacheLimit);
    return true;
}

void StatisticsManagerImpl::Attach(const QString& folder,
                                     std::unique_ptr<INetworkManager> networkManager)
{
    // Nothing reads the old folder while the filler moves to the new one.
    m_readAhead.Stop();
    m_prepared.reset();
    WaitForRemovals();
    m_runLock.Release();
    m_anotherSender = false;
    m_cacheFolder = folder;
    m_filler.Attach(folder);
    m_passedOver.Clear();
    m_refusals.Clear();
    m_networkManager = std::move(networkManager);
}

StatisticsManagerImpl::RunLock StatisticsManagerImpl::TakeRunLock()
{
    const QString path = SenderRunLock::PathIn(m_cacheFolder);
    // An empty lock nobody holds is waited for until it is judged: its maker either holds it
    // by then or has died right after making it (killed, say), and then it is cleared.
    QDeadlineTimer youngUntil((EmptyLockGraceSeconds + 1) * 1000);
    // A second attempt only after what stood at the lock's name has been cleared.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_runLock = CreateLockFile(path);
        if (m_runLock.IsLocked())
            return RunLock::Taken;
        if (IsWriteRefusal(m_runLock.Error())) {
            // A folder we may not write: no document in it can be locked or deleted either, so
            // nothing could be delivered without being sent again on every run.
            m_runLockError = m_runLock.Error();
            return RunLock::Unusable;
        }
        if (m_runLock.Error() != EEXIST) {
            // Not held by anyone, but it cannot be made (a missing folder, a full disk): no
            // sender can hold it either, so working unlocked keeps nothing from anyone.
            return RunLock::Taken;
        }
        // Nothing but a sender makes this name, so whatever stands there that no live sender
        // holds (a dangling link, a folder, a pipe, an ended sender's lock) is cleared:
        // otherwise every later sender would end at once, for ever.
        switch (ClearStaleLock(path, true, &m_runLockError)) {
        case StaleLock::Held:
            return RunLock::HeldByAnother;
        case StaleLock::Young:
            if (youngUntil.hasExpired())
                return RunLock::HeldByAnother;
            QThread::msleep(100);
            --attempt;
            continue;
        case StaleLock::Gone:
        case StaleLock::Removed:
        case StaleLock::NotALock:
            continue;
        case StaleLock::Unjudged:
            return RunLock::Unusable;
        }
    }
    m_runLockError = EEXIST;
    return RunLock::Unusable;
}

QString StatisticsManagerImpl::RunLockPath() const
{
    return LockFilePath(SenderRunLock::PathIn(m_cacheFolder));
}

void StatisticsManagerImpl::ClearLocks()
{
    // Every lock whose owner has ended goes, also one whose document is gone: a process killed
    // between deleting a delivered document and releasing its lock, or between taking a new
    // document's lock and creating it, leaves such a lock, and nothing else would ever clear it.
    const QString prefix = CacheFolder::PathPrefix(m_cacheFolder);
    for (const QString& name : CacheFolder::LockedDocumentNames(m_cacheFolder))
        RemoveStaleLockFile(prefix + name);
}

void StatisticsManagerImpl::SendNext()
{
    if (!m_networkManager || !m_networkManager->IsSendingAllowed()) {
        EndRun(m_networkManager
                       && m_networkManager->SettingsOutcome() == INetworkManager::SettingsResult::Unreachable
                   ? StatisticsManager::Outcome::Unreachable
                   : StatisticsManager::Outcome::NotAllowed);
        return;
    }

    // Looked at before every package: a revocation stops a run that is already going.
    if (const TrackingConsent consent = ConsentMarker::Read(m_cacheFolder); consent != TrackingConsent::Given) {
        EndWithoutConsent(consent);
        return;
    }

    // What a refused package held goes first, one document at a time.
    bool ended = false;
    if (SendSingle(ended)) {
        PrepareNext();
        return;
    }
    if (ended)
        return;

    if (m_prepared) {
        Batch batch = std::move(*m_prepared);
        m_prepared.reset();
        SendData(std::move(batch));
        PrepareNext();
        return;
    }

    bool fresh = false;
    if (m_readAhead.IsUsedUp()) {
        m_readAhead.Start(FindEventFileNames(), CacheFolder::PathPrefix(m_cacheFolder));
        fresh = true;
    }
    if (SendFromListing()) {
        PrepareNext();
        return;
    }

    // The remembered listing held nothing sendable any more: only a fresh look at the
    // folder may end the chain.
    if (!fresh) {
        m_readAhead.Start(FindEventFileNames(), CacheFolder::PathPrefix(m_cacheFolder));
        if (SendFromListing()) {
            PrepareNext();
            return;
        }
    }
    m_readAhead.Stop();
    Finish(true);
}

void StatisticsManagerImpl::Finish(bool foundNothingMore)
{
    WaitForRemovals();
    // However the run ends (a package that failed while consent was revoked, say), what a
    // revocation could not delete while this run held it is deleted now: a later run with
    // consent given must not send it.
    if (!m_cacheFolder.isEmpty() && m_outcome != StatisticsManager::Outcome::NoConsent
        && ConsentMarker::Read(m_cacheFolder) == TrackingConsent::Revoked) {
        EndWithoutConsent(TrackingConsent::Revoked);
        return;
    }
    if (m_filler.LocksNotMade() > 0 && m_outcome == StatisticsManager::Outcome::Delivered)
        m_outcome = StatisticsManager::Outcome::PackageFailed;
    if (const QStringList kept = m_refusals.TakeKept(); !kept.isEmpty()) {
        // Refusals that prove nothing about the documents (the server took nothing of them, or
        // refused everything), or more than one run may set aside.
        for (const QString& path : kept)
            LOG(WARNING) << "Document refused by the server, kept for a later run: " << path.toUtf8().constData();
        if (m_outcome == StatisticsManager::Outcome::Delivered)
            m_outcome = StatisticsManager::Outcome::PackageFailed;
    }
    if (m_runLock.IsLocked()) {
        m_runLock.Release();
        if (m_afterRunLockReleased)
            m_afterRunLockReleased();
        if (foundNothingMore) {
            bool arrived = false;
            for (const QString& name : CacheFolder::ListUnlockedDocumentNames(m_cacheFolder))
                arrived = arrived || !m_passedOver.Contains(CacheFolder::PathPrefix(m_cacheFolder) + name);
            // Whoever holds the lock now lists the folder after taking it, so the newcomers
            // are theirs if we cannot take it.
            if (arrived && TakeRunLock() == RunLock::Taken && m_runLock.IsLocked()) {
                m_scheduler.Schedule();
                return;
            }
        }
    }
    emit q->finished();
}

void StatisticsManagerImpl::EndRun(StatisticsManager::Outcome outcome)
{
    m_outcome = ServerWait::Settle(m_cacheFolder, m_networkManager.get(), outcome);
    m_prepared.reset();
    m_readAhead.Stop();
    Finish(false);
}

void StatisticsManagerImpl::EndWithoutConsent(TrackingConsent consent)
{
    // The locks of what was read ahead go first, so that a purge can take its documents.
    m_prepared.reset();
    m_readAhead.Stop();
    // Delivered documents are gone before the purge looks, so it counts only what was left.
    WaitForRemovals();
    if (consent == TrackingConsent::Revoked) {
        PurgeRevoked();
    } else {
        LOG(INFO) << "Tracking consent pending: sending stopped";
    }
    // Nothing of this run is tried again, and no refusal is told as a failure.
    m_refusals.Clear();
    EndRun(StatisticsManager::Outcome::NoConsent);
}

void StatisticsManagerImpl::PurgeRevoked()
{
    int deleted = 0;
    int locked = 0;
    ConsentMarker::PurgeDocuments(m_cacheFolder, deleted, locked);
    LOG(INFO) << "Tracking consent revoked: sending stopped, " << deleted
              << (deleted == 1 ? " cached document deleted" : " cached documents deleted");
}

QStringList StatisticsManagerImpl::FindEventFileNames()
{
    const QString prefix = CacheFolder::PathPrefix(m_cacheFolder);
    QStringList blocked;
    const QStringList names = CacheFolder::ListUnlockedDocumentNames(m_cacheFolder, &blocked);
    for (const QString& name : blocked)
        m_filler.PassOverBlocked(prefix + name);
    if (VLOG_IS_ON(1)) {
        for (const QString& name : names)
            VLOG(1) << "Find file: " << (prefix + name).toUtf8().constData();
    }
    return names;
}

bool StatisticsManagerImpl::SendBatch(const QStringList& files)
{
    int next = 0;
    return SendBatchFrom(files, QString(), next);
}

bool StatisticsManagerImpl::SendBatchFrom(const QStringList& files, const QString& prefix, int& next)
{
    Batch batch;
    m_filler.Fill(files, prefix, next, batch);
    return SendData(std::move(batch));
}

bool StatisticsManagerImpl::SendFromListing()
{
    Batch batch;
    m_readAhead.Fill(batch);
    return SendData(std::move(batch));
}

void StatisticsManagerImpl::EndRefusedByServer()
{
    LOG(WARNING) << "Every document of a refused package was refused on its own too: the server refuses "
                    "whatever it is sent, so nothing is set aside and nothing more is sent in this run";
    EndRun(StatisticsManager::Outcome::PackageFailed);
}

bool StatisticsManagerImpl::SendSingle(bool& ended)
{
    ended = false;
    for (QString path = m_refusals.TakeSingle(); !path.isEmpty(); path = m_refusals.TakeSingle()) {
        Batch single;
        if (m_filler.FillSingle(path, single) && SendData(std::move(single)))
            return true;
    }
    if (m_refusals.SplitEnded() == RefusalPolicy::Verdict::ServerRefusesAll) {
        EndRefusedByServer();
        ended = true;
    }
    return false;
}

void StatisticsManagerImpl::PrepareNext()
{
    if (m_prepared || m_readAhead.IsUsedUp())
        return; // a fresh listing waits for the outcome, as the end of the chain depends on it
    Batch batch;
    if (m_readAhead.Fill(batch))
        m_prepared = std::move(batch);
}

QSharedPointer<TraceableEvent> StatisticsManagerImpl::ReadEvent(const QString& path, LockFileGuard& lock)
{
    return m_filler.ReadEvent(path, lock);
}

void StatisticsManagerImpl::UnlockFiles(std::vector<LockFileGuard>& locks)
{
    for (LockFileGuard& lock : locks)
        RemoveLockFile(lock);
}

void StatisticsManagerImpl::RemoveFiles(const QStringList& files)
{
    m_remover.RemoveFiles(files);
}

bool StatisticsManagerImpl::SendData(Batch batch)
{
    if (batch.text.isEmpty())
        return false;

    // The callback owns the batch's locks: they stand while the package is in flight and go
    // with the callback if the network client is destroyed before the outcome is known.
    auto held = std::make_shared<std::vector<LockFileGuard>>(std::move(batch.locks));
    const QStringList files = std::move(batch.files);
    m_networkManager->DeliverIdentifiedPackage(batch.text, EventIdentity::PackageId(batch.ids), batch.ids.join(','),
                                               [this, files, held](INetworkManager::PackageResult result) {
                                                   OnDelivered(result, files, *held);
                                               });
    return true;
}

void StatisticsManagerImpl::OnDelivered(INetworkManager::PackageResult result, const QStringList& files,
                                          std::vector<LockFileGuard>& locks)
{
    switch (result) {
    case INetworkManager::PackageResult::Delivered:
        m_remover.Queue(files, std::move(locks));
        for (const QString& path : m_refusals.Delivered()) {
            LockFileGuard lock = CreateLockFile(path);
            if (lock.IsLocked() && QFileInfo::exists(path))
                m_filler.SetAside(path, lock, "refused by the server");
        }
        break;
    case INetworkManager::PackageResult::Refused:
        switch (m_refusals.Refused(files)) {
        case RefusalPolicy::Verdict::SendOneByOne:
            LOG(WARNING) << "Package of " << files.size()
                         << " documents refused by the server; they are sent one at a time";
            [[fallthrough]];
        case RefusalPolicy::Verdict::Keep:
            UnlockFiles(locks);
            for (const QString& path : files)
                m_passedOver.Add(path);
            break;
        case RefusalPolicy::Verdict::SetAside:
            for (int i = 0; i < files.size(); ++i)
                m_filler.SetAside(files.at(i), locks.at(static_cast<size_t>(i)), "refused by the server");
            break;
        case RefusalPolicy::Verdict::ServerRefusesAll:
            UnlockFiles(locks);
            EndRefusedByServer();
            return;
        }
        break;
    case INetworkManager::PackageResult::Failed:
        // Kept for a later run; this one does not retry, and sends nothing after it.
        UnlockFiles(locks);
        EndRun(StatisticsManager::Outcome::PackageFailed);
        return;
    }
    m_scheduler.Schedule();
}

} // namespace Norvex::Tracking
