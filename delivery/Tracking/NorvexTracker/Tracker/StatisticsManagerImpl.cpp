#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl_p.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/ConsentMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/DocumentDevice_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// Documents up to this size are read whole before they are parsed; larger ones are parsed
// as they are read.
constexpr qint64 WholeReadBytes = 1024 * 1024;

// What opening one document gave.
enum class OpenResult
{
    Opened,
    NotOpened,  // missing, unreadable, or a symbolic link
    NotRegular, // a folder, a device, a pipe: never ours
    TooLarge,   // above the limit; not to be read
};

// Opens a regular file of at most `limit` bytes for reading, never through a symbolic link:
// a link in the folder could make us post, or delete, a file from elsewhere. Plain calls:
// Qt's file class asks for the file's status three times on the way.
OpenResult OpenDocument(const QString& path, qint64 limit, int& fd, qint64& size)
{
    fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return OpenResult::NotOpened;
    struct stat info;
    OpenResult result = OpenResult::Opened;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        result = OpenResult::NotRegular;
    else if (info.st_size > limit)
        result = OpenResult::TooLarge;
    size = info.st_size;
    if (result != OpenResult::Opened) {
        ::close(fd);
        fd = -1;
    }
    return result;
}

// The UTF-8 length of `text`, without making the UTF-8 copy (a document may be megabytes).
int Utf8Size(const QString& text)
{
    const QChar* at = text.constData();
    const QChar* const end = at + text.size();
    qint64 bytes = 0;
    for (; at < end; ++at) {
        const ushort c = at->unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && at + 1 < end && QChar::isLowSurrogate(at[1].unicode())) {
            bytes += 4;
            ++at;
        } else if (QChar::isSurrogate(c)) {
            return text.toUtf8().size(); // a lone half: as the encoder treats it
        } else {
            bytes += 3;
        }
    }
    return static_cast<int>(qMin<qint64>(bytes, std::numeric_limits<int>::max()));
}

} // namespace

StatisticsManagerImpl::StatisticsManagerImpl(StatisticsManager* owner)
    : q(owner)
    , m_scheduler(this, &StatisticsManagerImpl::SendNext, 0)
{
}

namespace {

constexpr size_t MaxQueuedRemovals = 3;

} // namespace

StatisticsManagerImpl::~StatisticsManagerImpl()
{
    // Delivered documents are deleted before we go, or a later run would send them again.
    WaitForRemovals();
    if (m_remover.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(m_removalMutex);
            m_stopRemover = true;
        }
        m_removalChanged.notify_all();
        m_remover.join();
    }
}

void StatisticsManagerImpl::QueueRemoval(QStringList files, std::vector<LockFileGuard> locks)
{
    {
        std::unique_lock<std::mutex> lock(m_removalMutex);
        // A few packages may wait; beyond that delivery waits for the deletions, so the held
        // locks (each an open file) and the queue stay bounded.
        m_removalChanged.wait(lock, [this] { return m_removals.size() < MaxQueuedRemovals; });
        m_removals.push_back({std::move(files), std::move(locks)});
        if (!m_remover.joinable())
            m_remover = std::thread([this] { RemoveQueued(); });
    }
    m_removalChanged.notify_all();
}

void StatisticsManagerImpl::RemoveQueued()
{
    std::unique_lock<std::mutex> lock(m_removalMutex);
    for (;;) {
        m_removalChanged.wait(lock, [this] { return m_stopRemover || !m_removals.empty(); });
        if (m_removals.empty())
            return; // stopping, nothing left
        Removal removal = std::move(m_removals.front());
        m_removals.pop_front();
        m_removing = true;
        lock.unlock();
        // Deleted while still locked, so no other sender can take a delivered document.
        RemoveFiles(removal.files);
        UnlockFiles(removal.locks);
        lock.lock();
        m_removing = false;
        m_removalChanged.notify_all();
    }
}

void StatisticsManagerImpl::WaitForRemovals()
{
    std::unique_lock<std::mutex> lock(m_removalMutex);
    m_removalChanged.wait(lock, [this] { return m_removals.empty() && !m_removing; });
}

bool StatisticsManagerImpl::IsUndeletable(const QString& path)
{
    const std::lock_guard<std::mutex> lock(m_removalMutex);
    return !m_undeletable.isEmpty() && m_undeletable.contains(path);
}

bool StatisticsManagerImpl::ParseArguments(int argc, char* argv[])
{
    LOG(INFO) << "argc: " << argc;
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        const char* argument = (argv && argv[i]) ? argv[i] : "";
        VLOG(1) << "argv[" << i << "]: " << argument;
        arguments << QString::fromUtf8(argument);
    }

    NorvexSoftwareStatisticsInitParams params;
    NorvexProxySettings proxy;
    arguments >> params >> proxy;
    if (arguments.isEmpty())
        return false;

    const QString folder = arguments.takeFirst();
    ReadSenderOptions(arguments, params, proxy);
    Attach(folder, nullptr);

    // Before the settings request: a storm of launches must not become a storm of requests.
    switch (TakeRunLock()) {
    case RunLock::Taken:
        break;
    case RunLock::HeldByAnother:
        m_anotherSender = true;
        LOG(INFO) << "Another sender delivers " << m_cacheFolder.toUtf8().constData()
                  << "; it takes the documents, this one ends";
        return true;
    case RunLock::Unusable:
        // Told as a failure: left alone, this would keep every sender from the folder.
        m_anotherSender = true;
        m_outcome = StatisticsManager::Outcome::RunLockBlocked;
        LOG(ERROR) << "Cannot take the run lock " << RunLockPath().toUtf8().constData() << " ("
                   << std::strerror(m_runLockError)
                   << "): no sender can deliver this folder until it is removed";
        return true;
    }
    m_networkManager = std::make_unique<NetworkManager>(params, proxy);
    m_networkManager->RequestSettings();
    ClearLocks();
    CacheFolder::EnforceLimit(m_cacheFolder, params.cacheLimit);
    return true;
}

void StatisticsManagerImpl::Attach(const QString& folder,
                                     std::unique_ptr<INetworkManager> networkManager)
{
    WaitForRemovals();
    m_runLock.Release();
    m_anotherSender = false;
    m_cacheFolder = folder;
    m_prepared.reset();
    m_listing.clear();
    m_listingNext = 0;
    m_singles.clear();
    m_passedOver.clear();
    m_refusedHeld.clear();
    m_deliveredAny = false;
    {
        const std::lock_guard<std::mutex> lock(m_removalMutex);
        m_undeletable.clear();
    }
    m_networkManager = std::move(networkManager);
}

StatisticsManagerImpl::RunLock StatisticsManagerImpl::TakeRunLock()
{
    const QString path = CacheFolder::PathPrefix(m_cacheFolder) + QLatin1String(RunLockName);
    // A second attempt only after what stood at the lock's name has been cleared.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_runLock = CreateLockFile(path);
        if (m_runLock.IsLocked())
            return RunLock::Taken;
        if (m_runLock.Error() != EEXIST) {
            // Not held by anyone, but it cannot be made (a read-only or missing folder): no
            // sender can hold it either, so working unlocked keeps nothing from anyone.
            return RunLock::Taken;
        }
        // Nothing but a sender makes this name, so whatever stands there that no live sender
        // holds (a dangling link, a folder, a pipe, an ended sender's lock) is cleared:
        // otherwise every later sender would end at once, for ever.
        switch (ClearStaleLock(path, true, &m_runLockError)) {
        case StaleLock::Held:
            return RunLock::HeldByAnother;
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
    return LockFilePath(CacheFolder::PathPrefix(m_cacheFolder) + QLatin1String(RunLockName));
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
    if (SendSingle()) {
        PrepareNext();
        return;
    }

    if (m_prepared) {
        Batch batch = std::move(*m_prepared);
        m_prepared.reset();
        SendData(std::move(batch.package), std::move(batch.files), std::move(batch.locks));
        PrepareNext();
        return;
    }

    bool fresh = false;
    if (m_listingNext >= m_listing.size()) {
        m_listing = FindEventFileNames();
        m_listingNext = 0;
        fresh = true;
    }
    if (SendBatchFrom(m_listing, CacheFolder::PathPrefix(m_cacheFolder), m_listingNext)) {
        PrepareNext();
        return;
    }

    // The remembered listing held nothing sendable any more: only a fresh look at the
    // folder may end the chain.
    if (!fresh) {
        m_listing = FindEventFileNames();
        m_listingNext = 0;
        if (SendBatchFrom(m_listing, CacheFolder::PathPrefix(m_cacheFolder), m_listingNext)) {
            PrepareNext();
            return;
        }
    }
    m_listing.clear();
    m_listingNext = 0;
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
    if (!m_refusedHeld.isEmpty()) {
        // The server took nothing this run, so its refusals prove nothing about the documents.
        for (const QString& path : m_refusedHeld)
            LOG(WARNING) << "Document refused by the server, kept for a later run: " << path.toUtf8().constData();
        m_refusedHeld.clear();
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
                arrived = arrived || !IsPassedOver(CacheFolder::PathPrefix(m_cacheFolder) + name);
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
    m_outcome = outcome;
    m_prepared.reset();
    Finish(false);
}

void StatisticsManagerImpl::EndWithoutConsent(TrackingConsent consent)
{
    // The prepared package's locks go first, so that a purge can take its documents.
    m_prepared.reset();
    m_listing.clear();
    m_listingNext = 0;
    // Delivered documents are gone before the purge looks, so it counts only what was left.
    WaitForRemovals();
    if (consent == TrackingConsent::Revoked) {
        int deleted = 0;
        int locked = 0;
        ConsentMarker::PurgeDocuments(m_cacheFolder, deleted, locked);
        LOG(INFO) << "Tracking consent revoked: sending stopped, " << deleted << " cached documents deleted";
    } else {
        LOG(INFO) << "Tracking consent pending: sending stopped";
    }
    // Nothing of this run is tried again, and no refusal is told as a failure.
    m_singles.clear();
    m_refusedHeld.clear();
    EndRun(StatisticsManager::Outcome::NoConsent);
}

QStringList StatisticsManagerImpl::FindEventFileNames()
{
    const QString prefix = CacheFolder::PathPrefix(m_cacheFolder);
    QStringList blocked;
    const QStringList names = CacheFolder::ListUnlockedDocumentNames(m_cacheFolder, &blocked);
    for (const QString& name : blocked)
        PassOverBlocked(prefix + name);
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
    FillBatch(files, prefix, next, batch);
    return SendData(std::move(batch.package), std::move(batch.files), std::move(batch.locks));
}

bool StatisticsManagerImpl::SendSingle()
{
    while (!m_singles.isEmpty()) {
        const QString path = m_singles.takeFirst();
        m_passedOver.remove(path);
        LockFileGuard lock = CreateLockFile(path);
        if (!lock.IsLocked())
            continue;
        const QSharedPointer<TraceableEvent> event = ReadEvent(path, lock);
        if (!event)
            continue;
        QString document = event->ToXml();
        if (document.isEmpty())
            continue;
        std::vector<LockFileGuard> locks;
        locks.push_back(std::move(lock));
        if (SendData(std::move(document), {path}, std::move(locks)))
            return true;
    }
    return false;
}

void StatisticsManagerImpl::PassOverBlocked(const QString& path)
{
    if (IsPassedOver(path) || !QFileInfo::exists(path))
        return;
    // Blocked for good by something no owner can ever release: told once a run.
    LOG(WARNING) << "Document blocked by something that is not a lock at " << LockFilePath(path).toUtf8().constData()
                 << ", left in place: " << path.toUtf8().constData();
    m_passedOver.insert(path);
}

bool StatisticsManagerImpl::IsPassedOver(const QString& path)
{
    return (!m_passedOver.isEmpty() && m_passedOver.contains(path)) || IsUndeletable(path);
}

void StatisticsManagerImpl::PrepareNext()
{
    if (m_prepared || m_listingNext >= m_listing.size())
        return; // a fresh listing waits for the outcome, as the end of the chain depends on it
    Batch batch;
    if (FillBatch(m_listing, CacheFolder::PathPrefix(m_cacheFolder), m_listingNext, batch))
        m_prepared = std::move(batch);
}

bool StatisticsManagerImpl::FillBatch(const QStringList& files, const QString& prefix, int& next,
                                        Batch& filled)
{
    QString package;
    int packageBytes = 0;
    QStringList batch;
    std::vector<LockFileGuard> locks;

    for (; next < files.size(); ++next) {
        const QString path = prefix + files.at(next);
        if (IsPassedOver(path))
            continue; // delivered, refused or unreadable in this run

        // Taking the lock first means a document that the host is still writing, or that
        // another sender has taken, is never read as ours. One that another sender has
        // delivered since the listing is gone: it cannot be opened, and its lock goes again.
        LockFileGuard lock = CreateLockFile(path);
        if (!lock.IsLocked()) {
            if (!HasLockFile(path))
                m_passedOver.insert(path); // no lock can be made for it: not ours to take
            else if (ClearStaleLock(path, false) == StaleLock::NotALock)
                PassOverBlocked(path);
            continue;
        }

        QString document;
        {
            // The event goes as soon as its text is made: a large document is held once less.
            const QSharedPointer<TraceableEvent> event = ReadEvent(path, lock);
            if (!event)
                continue;
            document = event->ToXml();
        }
        if (document.isEmpty()) {
            m_passedOver.insert(path);
            continue;
        }
        const int size = packageBytes + Utf8Size(document);
        if (size >= PackageLimit && !package.isEmpty())
            break; // closes the package; read again by the next cycle

        package += document;
        document.clear();
        packageBytes = size;
        batch << path;
        locks.push_back(std::move(lock));
        if (size >= PackageLimit) {
            ++next;
            break;
        }
    }
    const bool filledSome = !package.isEmpty();
    filled.package = std::move(package);
    filled.files = std::move(batch);
    filled.locks = std::move(locks);
    return filledSome;
}

QSharedPointer<TraceableEvent> StatisticsManagerImpl::ReadEvent(const QString& path,
                                                                  LockFileGuard& lock)
{
    int fd = -1;
    qint64 size = 0;
    switch (OpenDocument(path, MaxDocumentBytes, fd, size)) {
    case OpenResult::Opened:
        break;
    case OpenResult::TooLarge:
        if (lock.IsLocked())
            SetAside(path, lock, "larger than 16 MiB");
        m_passedOver.insert(path);
        return {};
    case OpenResult::NotRegular:
        // Not ours to read, nor to delete.
        m_passedOver.insert(path);
        return {};
    case OpenResult::NotOpened:
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            m_passedOver.insert(path); // still there: tried again by a later run
        return {};
    }

    // The document carries no time, so the event gets a fixed one: asking for the current
    // local time would cost time-zone look-ups for every document read.
    static const QDateTime noTime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    auto event = QSharedPointer<TraceableEvent>::create(QString(), noTime);
    DocumentDevice device(fd, MaxDocumentBytes);
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    bool parsed = false;
    if (size <= WholeReadBytes) {
        // The usual document: read whole and parsed as text, the quickest way.
        const QByteArray bytes = device.readAll();
        parsed = !device.ReadFailed() && !device.Exceeded() && event->FromXml(QString::fromUtf8(bytes));
    } else {
        // Parsed as it is read: a large document is never also held whole as bytes and text.
        parsed = event->FromXml(&device);
    }
    if (device.ReadFailed()) {
        m_passedOver.insert(path); // says nothing about the document; a later run tries again
        return {};
    }
    if (device.Exceeded()) {
        if (lock.IsLocked())
            SetAside(path, lock, "larger than 16 MiB");
        m_passedOver.insert(path);
        return {};
    }
    if (parsed)
        return event;

    // Discarded for good, but only by whoever holds its lock: a document another process
    // holds may be one that is still being written.
    if (!lock.IsLocked())
        lock = CreateLockFile(path);
    if (lock.IsLocked()) {
        QFile::remove(path);
        lock.Release();
    }
    return {};
}

bool StatisticsManagerImpl::SetAside(const QString& path, LockFileGuard& lock, const char* why)
{
    QString target;
    const bool moved = CacheFolder::SetAside(m_cacheFolder, path, target);
    if (moved) {
        LOG(WARNING) << "Document " << why << ", set aside: " << path.toUtf8().constData() << " -> "
                     << target.toUtf8().constData();
    } else {
        LOG(ERROR) << "Document " << why << ", but it cannot be set aside (" << std::strerror(errno)
                   << "), left in place: " << path.toUtf8().constData();
        m_passedOver.insert(path);
    }
    lock.Release();
    return moved;
}

void StatisticsManagerImpl::UnlockFiles(std::vector<LockFileGuard>& locks)
{
    for (LockFileGuard& lock : locks)
        RemoveLockFile(lock);
}

void StatisticsManagerImpl::RemoveFiles(const QStringList& files)
{
    for (const QString& path : files) {
        if (!QFile::remove(path) && QFileInfo::exists(path)) {
            LOG(ERROR) << "Cannot remove delivered file: " << path.toUtf8().constData();
            const std::lock_guard<std::mutex> lock(m_removalMutex);
            m_undeletable.insert(path);
        }
    }
}

bool StatisticsManagerImpl::SendData(QString package, QStringList files,
                                       std::vector<LockFileGuard> locks)
{
    if (package.isEmpty())
        return false;

    // The callback owns the batch's locks: they stand while the package is in flight and go
    // with the callback if the network client is destroyed before the outcome is known.
    auto held = std::make_shared<std::vector<LockFileGuard>>(std::move(locks));
    m_networkManager->DeliverPackage(package, [this, files, held](INetworkManager::PackageResult result) {
        OnDelivered(result, files, *held);
    });
    return true;
}

void StatisticsManagerImpl::SetAsideRefused()
{
    for (const QString& path : m_refusedHeld) {
        LockFileGuard lock = CreateLockFile(path);
        if (lock.IsLocked() && QFileInfo::exists(path))
            SetAside(path, lock, "refused by the server");
    }
    m_refusedHeld.clear();
}

void StatisticsManagerImpl::OnDelivered(INetworkManager::PackageResult result, const QStringList& files,
                                          std::vector<LockFileGuard>& locks)
{
    switch (result) {
    case INetworkManager::PackageResult::Delivered:
        m_deliveredAny = true;
        QueueRemoval(files, std::move(locks));
        SetAsideRefused();
        break;
    case INetworkManager::PackageResult::Refused:
        if (files.size() > 1) {
            // One bad document must not hold back the others: each is tried on its own.
            LOG(WARNING) << "Package of " << files.size()
                         << " documents refused by the server; they are sent one at a time";
            UnlockFiles(locks);
            m_singles << files;
            for (const QString& path : files)
                m_passedOver.insert(path);
        } else if (m_deliveredAny) {
            for (int i = 0; i < files.size(); ++i)
                SetAside(files.at(i), locks.at(static_cast<size_t>(i)), "refused by the server");
        } else {
            UnlockFiles(locks);
            m_refusedHeld << files;
            for (const QString& path : files)
                m_passedOver.insert(path);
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
