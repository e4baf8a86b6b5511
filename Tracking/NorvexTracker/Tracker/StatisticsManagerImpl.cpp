#include "Tracking/NorvexTracker/Tracker/StatisticsManagerImpl.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine.h"
#include "Tracking/NorvexTracker/Tracker/EventCache.h"
#include "Tracking/NorvexTracker/Tracker/LockFile.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager.h"
#include "Tracking/NorvexTracker/Tracker/NorvexProxySettings.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

#include <utility>

namespace Norvex::Tracking {

StatisticsManager::Impl::Impl(StatisticsManager* owner)
    : q(owner)
    , m_scheduler(this, &Impl::SendNext, 0)
{
}

StatisticsManager::Impl::~Impl() = default;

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
    m_listing.clear();
    m_listingNext = 0;
    m_undeletable.clear();
    m_networkManager = std::make_unique<NetworkManager>(params, proxy);
    m_networkManager->RequestSettings();
    ClearLocks();
    return true;
}

void StatisticsManager::Impl::Attach(const QString& folder,
                                     std::unique_ptr<INetworkManager> networkManager)
{
    m_cacheFolder = folder;
    m_listing.clear();
    m_listingNext = 0;
    m_undeletable.clear();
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
        emit q->finished();
        return;
    }

    bool fresh = false;
    if (m_listingNext >= m_listing.size()) {
        m_listing = FindEventFiles();
        m_listingNext = 0;
        fresh = true;
    }
    if (SendBatchFrom(m_listing, m_listingNext))
        return;

    // The remembered listing held nothing sendable any more: only a fresh look at the
    // folder may end the chain.
    if (!fresh) {
        m_listing = FindEventFiles();
        m_listingNext = 0;
        if (SendBatchFrom(m_listing, m_listingNext))
            return;
    }
    m_listing.clear();
    m_listingNext = 0;
    emit q->finished();
}

QStringList StatisticsManager::Impl::FindEventFiles()
{
    QStringList files;
    for (const QFileInfo& entry : EventCache::ListDocuments(m_cacheFolder, true)) {
        const QString path = entry.filePath();
        LOG(INFO) << "Find file: " << path.toUtf8().constData();
        files << path;
    }
    return files;
}

bool StatisticsManager::Impl::SendBatch(const QStringList& files)
{
    int next = 0;
    return SendBatchFrom(files, next);
}

bool StatisticsManager::Impl::SendBatchFrom(const QStringList& files, int& next)
{
    QString package;
    int packageBytes = 0;
    QStringList batch;
    std::vector<LockFileGuard> locks;

    for (; next < files.size(); ++next) {
        const QString& path = files.at(next);
        if (m_undeletable.contains(path) || !QFileInfo::exists(path))
            continue; // delivered by this run, or by another sender since the listing

        // Taking the lock first means a document that the host is still writing, or that
        // another sender has taken, is never read as ours.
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
    return SendData(std::move(package), std::move(batch), std::move(locks));
}

QSharedPointer<TraceableEvent> StatisticsManager::Impl::ReadEvent(const QString& path,
                                                                  LockFileGuard& lock)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};

    auto event = QSharedPointer<TraceableEvent>::create(QString());
    QByteArray bytes = file.readAll();
    file.close();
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
        // Kept for a later run; this one does not retry.
        UnlockFiles(locks);
        emit q->finished();
        return;
    }
    // Deleted while still locked, so no other sender can take a delivered document.
    RemoveFiles(files);
    UnlockFiles(locks);
    m_scheduler.Schedule();
}

} // namespace Norvex::Tracking
