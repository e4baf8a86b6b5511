#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine.h"
#include "Tracking/NorvexTracker/Tracker/ConsentMarker.h"
#include "Tracking/NorvexTracker/Tracker/EventCache.h"
#include "Tracking/NorvexTracker/Tracker/LockFile.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

// The whole content of a file; false when it cannot be opened or read (a folder, say).
// Plain reads: Qt's file class asks for the file's status three times on the way.
bool ReadWholeFile(const QString& path, QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<int>(n));
    }
    ::close(fd);
    return ok;
}

} // namespace

StatisticsManager::Impl::Impl(StatisticsManager* owner)
    : q(owner)
    , m_scheduler(this, &Impl::SendNext, 0)
{
}

namespace {

constexpr size_t MaxQueuedRemovals = 3;

} // namespace

StatisticsManager::Impl::~Impl()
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

void StatisticsManager::Impl::QueueRemoval(QStringList files, std::vector<LockFileGuard> locks)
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

void StatisticsManager::Impl::RemoveQueued()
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

void StatisticsManager::Impl::WaitForRemovals()
{
    std::unique_lock<std::mutex> lock(m_removalMutex);
    m_removalChanged.wait(lock, [this] { return m_removals.empty() && !m_removing; });
}

bool StatisticsManager::Impl::IsUndeletable(const QString& path)
{
    const std::lock_guard<std::mutex> lock(m_removalMutex);
    return !m_undeletable.isEmpty() && m_undeletable.contains(path);
}

bool StatisticsManager::Impl::ParseArguments(int argc, char* argv[])
{
    LOG(INFO) << "argc: " << argc;
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        const char* argument = (argv && argv[i]) ? argv[i] : "";
        LOG(INFO) << "argv[" << i << "]: " << argument;
        arguments << QString::fromUtf8(argument);
    }

    NorvexSoftwareStatisticsInitParams params;
    NorvexProxySettings proxy;
    arguments >> params >> proxy;
    if (arguments.isEmpty())
        return false;

    m_cacheFolder = arguments.takeFirst();
    ReadSenderOptions(arguments, params, proxy);
    WaitForRemovals();
    m_prepared.reset();
    m_listing.clear();
    m_listingNext = 0;
    {
        const std::lock_guard<std::mutex> lock(m_removalMutex);
        m_undeletable.clear();
    }
    m_networkManager = std::make_unique<NetworkManager>(params, proxy);
    m_networkManager->RequestSettings();
    ClearLocks();
    EventCache::EnforceLimit(m_cacheFolder, params.cacheLimit);
    return true;
}

void StatisticsManager::Impl::Attach(const QString& folder,
                                     std::unique_ptr<INetworkManager> networkManager)
{
    WaitForRemovals();
    m_cacheFolder = folder;
    m_prepared.reset();
    m_listing.clear();
    m_listingNext = 0;
    {
        const std::lock_guard<std::mutex> lock(m_removalMutex);
        m_undeletable.clear();
    }
    m_networkManager = std::move(networkManager);
}

void StatisticsManager::Impl::ClearLocks()
{
    // Every lock whose owner has ended goes, also one whose document is gone: a process killed
    // between deleting a delivered document and releasing its lock, or between taking a new
    // document's lock and creating it, leaves such a lock, and nothing else would ever clear it.
    const QString lockSuffix = LockFilePath(QString());
    const QDir folder(m_cacheFolder);
    for (const QString& name :
         folder.entryList({QLatin1Char('*') + QStringLiteral(".xml") + lockSuffix}, QDir::Files | QDir::NoDotAndDotDot)) {
        RemoveStaleLockFile(folder.filePath(name.chopped(lockSuffix.size())));
    }
}

void StatisticsManager::Impl::SendNext()
{
    if (!m_networkManager || !m_networkManager->IsSendingAllowed()) {
        m_outcome = m_networkManager
                && m_networkManager->SettingsOutcome() == INetworkManager::SettingsResult::Unreachable
            ? StatisticsManager::Outcome::Unreachable
            : StatisticsManager::Outcome::NotAllowed;
        m_prepared.reset();
        WaitForRemovals();
        emit q->finished();
        return;
    }
    // Looked at before every package: a revocation stops a run that is already going.
    if (const TrackingConsent consent = ConsentMarker::Read(m_cacheFolder); consent != TrackingConsent::Given) {
        EndWithoutConsent(consent);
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
    if (SendBatchFrom(m_listing, EventCache::PathPrefix(m_cacheFolder), m_listingNext)) {
        PrepareNext();
        return;
    }

    // The remembered listing held nothing sendable any more: only a fresh look at the
    // folder may end the chain.
    if (!fresh) {
        m_listing = FindEventFileNames();
        m_listingNext = 0;
        if (SendBatchFrom(m_listing, EventCache::PathPrefix(m_cacheFolder), m_listingNext)) {
            PrepareNext();
            return;
        }
    }
    m_listing.clear();
    m_listingNext = 0;
    WaitForRemovals();
    emit q->finished();
}

void StatisticsManager::Impl::EndWithoutConsent(TrackingConsent consent)
{
    m_outcome = StatisticsManager::Outcome::NoConsent;
    m_prepared.reset();
    m_listing.clear();
    m_listingNext = 0;
    WaitForRemovals();
    if (consent == TrackingConsent::Revoked) {
        int deleted = 0;
        int locked = 0;
        ConsentMarker::PurgeDocuments(m_cacheFolder, deleted, locked);
        LOG(INFO) << "Tracking consent revoked: sending stopped, " << deleted << " cached documents deleted";
    } else {
        LOG(INFO) << "Tracking consent pending: sending stopped";
    }
    emit q->finished();
}

QStringList StatisticsManager::Impl::FindEventFiles()
{
    const QString prefix = EventCache::PathPrefix(m_cacheFolder);
    QStringList files = FindEventFileNames();
    for (QString& file : files)
        file.prepend(prefix);
    return files;
}

QStringList StatisticsManager::Impl::FindEventFileNames()
{
    const QString prefix = EventCache::PathPrefix(m_cacheFolder);
    const QStringList names = EventCache::ListUnlockedDocumentNames(m_cacheFolder);
    for (const QString& name : names)
        LOG(INFO) << "Find file: " << (prefix + name).toUtf8().constData();
    return names;
}

bool StatisticsManager::Impl::SendBatch(const QStringList& files)
{
    int next = 0;
    return SendBatchFrom(files, QString(), next);
}

bool StatisticsManager::Impl::SendBatchFrom(const QStringList& files, const QString& prefix, int& next)
{
    Batch batch;
    FillBatch(files, prefix, next, batch);
    return SendData(std::move(batch.package), std::move(batch.files), std::move(batch.locks));
}

void StatisticsManager::Impl::PrepareNext()
{
    if (m_prepared || m_listingNext >= m_listing.size())
        return; // a fresh listing waits for the outcome, as the end of the chain depends on it
    Batch batch;
    if (FillBatch(m_listing, EventCache::PathPrefix(m_cacheFolder), m_listingNext, batch))
        m_prepared = std::move(batch);
}

bool StatisticsManager::Impl::FillBatch(const QStringList& files, const QString& prefix, int& next,
                                        Batch& filled)
{
    QString package;
    int packageBytes = 0;
    QStringList batch;
    std::vector<LockFileGuard> locks;

    for (; next < files.size(); ++next) {
        const QString path = prefix + files.at(next);
        if (IsUndeletable(path))
            continue; // delivered by this run

        // Taking the lock first means a document that the host is still writing, or that
        // another sender has taken, is never read as ours. One that another sender has
        // delivered since the listing is gone: it cannot be opened, and its lock goes again.
        LockFileGuard lock = CreateLockFile(path);
        if (!lock.IsLocked())
            continue;

        const QSharedPointer<TraceableEvent> event = ReadEvent(path, lock);
        if (!event)
            continue;

        const QString document = event->ToXml();
        if (document.isEmpty())
            continue;
        const int size = packageBytes + document.toUtf8().size();
        if (size >= PackageLimit && !package.isEmpty())
            break; // closes the package; read again by the next cycle

        package += document;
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

QSharedPointer<TraceableEvent> StatisticsManager::Impl::ReadEvent(const QString& path,
                                                                  LockFileGuard& lock)
{
    QByteArray bytes;
    if (!ReadWholeFile(path, bytes))
        return {};

    // The document carries no time, so the event gets a fixed one: asking for the current
    // local time would cost time-zone look-ups for every document read.
    static const QDateTime noTime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    auto event = QSharedPointer<TraceableEvent>::create(QString(), noTime);
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    if (event->FromXml(QString::fromUtf8(bytes)))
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

void StatisticsManager::Impl::UnlockFiles(std::vector<LockFileGuard>& locks)
{
    for (LockFileGuard& lock : locks)
        RemoveLockFile(lock);
}

void StatisticsManager::Impl::RemoveFiles(const QStringList& files)
{
    for (const QString& path : files) {
        if (!QFile::remove(path) && QFileInfo::exists(path)) {
            LOG(ERROR) << "Cannot remove delivered file: " << path.toUtf8().constData();
            const std::lock_guard<std::mutex> lock(m_removalMutex);
            m_undeletable.insert(path);
        }
    }
}

bool StatisticsManager::Impl::SendData(QString package, QStringList files,
                                       std::vector<LockFileGuard> locks)
{
    if (package.isEmpty())
        return false;

    // The callback owns the batch's locks: they stand while the package is in flight and go
    // with the callback if the network client is destroyed before the outcome is known.
    auto held = std::make_shared<std::vector<LockFileGuard>>(std::move(locks));
    m_networkManager->SendPackage(package, [this, files, held](bool delivered) {
        OnDelivered(delivered, files, *held);
    });
    return true;
}

void StatisticsManager::Impl::OnDelivered(bool delivered, const QStringList& files,
                                          std::vector<LockFileGuard>& locks)
{
    if (!delivered) {
        // Kept for a later run; this one does not retry, and sends nothing after it.
        m_outcome = StatisticsManager::Outcome::PackageFailed;
        UnlockFiles(locks);
        m_prepared.reset();
        WaitForRemovals();
        emit q->finished();
        return;
    }
    QueueRemoval(files, std::move(locks));
    m_scheduler.Schedule();
}

} // namespace Norvex::Tracking
