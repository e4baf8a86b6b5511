#include "Tracking/NorvexTracker/Tracker/PackageFiller_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/DocumentReader_p.h"
#include "Tracking/NorvexTracker/Tracker/PassedOver_p.h"

#include <QFile>
#include <QFileInfo>

#include <glog/logging.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace Norvex::Tracking {

namespace {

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

// The process or the system is short of what a lock takes: descriptors, or room for one
// more file (no inode left, a quota). The document would take one at another time.
bool IsShortOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOSPC || error == EDQUOT;
}

} // namespace

PackageFiller::PackageFiller(PassedOver& passedOver)
    : m_passedOver(passedOver)
{
}

void PackageFiller::Attach(const QString& folder)
{
    m_cacheFolder = folder;
    m_identity = EventIdentity(folder);
    m_locksNotMade = 0;
}

bool PackageFiller::Fill(const QStringList& files, const QString& prefix, int& next, Package& filled)
{
    Package package;
    for (; next < files.size(); ++next) {
        Document document;
        if (!Take(prefix + files.at(next), document))
            continue;
        if (!Add(package, document))
            break; // closes the package; read again by the next cycle
        if (IsFull(package)) {
            ++next;
            break;
        }
    }
    filled = std::move(package);
    return !filled.text.isEmpty();
}

bool PackageFiller::Take(const QString& path, Document& taken)
{
    if (m_passedOver.Contains(path))
        return false; // delivered, refused or unreadable in this run

    // Taking the lock first means a document that the host is still writing, or that
    // another sender has taken, is never read as ours. One that another sender has
    // delivered since the listing is gone: it cannot be opened, and no lock is made.
    LockFileGuard lock = LockFileGuard::TakeDocument(path);
    if (!lock.IsLocked()) {
        if (IsShortOfResources(lock.Error())) {
            // Not the document's fault, and not a reason to call the run a success.
            if (m_locksNotMade.fetch_add(1) == 0)
                LOG(ERROR) << "Cannot lock documents (" << std::strerror(lock.Error())
                           << "): those left are kept for a later run";
            m_passedOver.Add(path);
            return false;
        }
        if (!HasLockFile(path))
            m_passedOver.Add(path); // no lock can be made for it: not ours to take
        else if (ClearStaleLock(path, false) == StaleLock::NotALock)
            PassOverBlocked(path);
        return false;
    }
    QString text = TextOf(path, lock);
    if (text.isEmpty())
        return false;
    taken.bytes = Utf8Size(text);
    taken.id = EventId(path, text);
    taken.text = std::move(text);
    taken.path = path;
    taken.lock = std::move(lock);
    return true;
}

bool PackageFiller::Add(Package& package, Document& document)
{
    const qint64 size = qint64(package.bytes) + document.bytes;
    if (size >= PackageLimit && !package.text.isEmpty())
        return false;
    package.ids << std::move(document.id);
    package.text += document.text;
    document.text.clear();
    package.bytes = static_cast<int>(qMin<qint64>(size, std::numeric_limits<int>::max()));
    package.files << std::move(document.path);
    package.locks.push_back(std::move(document.lock));
    return true;
}

bool PackageFiller::IsFull(const Package& package)
{
    return package.bytes >= PackageLimit || package.files.size() >= MaxPackageEvents;
}

bool PackageFiller::FillSingle(const QString& path, Package& filled)
{
    m_passedOver.Remove(path);
    Document document;
    if (!Take(path, document))
        return false;
    Package package;
    Add(package, document);
    filled = std::move(package);
    return true;
}

QString PackageFiller::TextOf(const QString& path, LockFileGuard& lock)
{
    DocumentReader::Result read = DocumentReader::ReadText(path, MaxDocumentBytes, lock.DocumentDescriptor());
    if (!Accept(path, lock, read))
        return {};
    if (read.text.isEmpty())
        m_passedOver.Add(path);
    return std::move(read.text);
}

QSharedPointer<TraceableEvent> PackageFiller::ReadEvent(const QString& path, LockFileGuard& lock)
{
    DocumentReader::Result read = DocumentReader::Read(path, MaxDocumentBytes, lock.DocumentDescriptor());
    if (!Accept(path, lock, read))
        return {};
    return std::move(read.event);
}

bool PackageFiller::Accept(const QString& path, LockFileGuard& lock, const DocumentReader::Result& read)
{
    switch (read.outcome) {
    case DocumentReader::Outcome::Read:
        return true;
    case DocumentReader::Outcome::TooLarge:
        if (lock.IsLocked())
            SetAside(path, lock, "larger than 16 MiB");
        m_passedOver.Add(path);
        return false;
    case DocumentReader::Outcome::NotRegular: // not ours to read, nor to delete
    case DocumentReader::Outcome::ReadFailed: // says nothing about it; a later run tries again
        m_passedOver.Add(path);
        return false;
    case DocumentReader::Outcome::Missing:
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
            m_passedOver.Add(path); // still there: tried again by a later run
        return false;
    case DocumentReader::Outcome::Unparsable:
        break;
    }
    // Discarded for good, but only by whoever holds its lock: a document another process
    // holds may be one that is still being written.
    if (!lock.IsLocked())
        lock = CreateLockFile(path);
    if (lock.IsLocked()) {
        QFile::remove(path);
        lock.Release();
    }
    return false;
}

bool PackageFiller::SetAside(const QString& path, LockFileGuard& lock, const char* why)
{
    QString target;
    const bool moved = CacheFolder::SetAside(m_cacheFolder, path, target);
    const int failure = errno; // before the log line, whose making may change it
    if (moved) {
        LOG(WARNING) << "Document " << why << ", set aside: " << path.toUtf8().constData() << " -> "
                     << target.toUtf8().constData();
    } else {
        LOG(ERROR) << "Document " << why << ", but it cannot be set aside (" << std::strerror(failure)
                   << "), left in place: " << path.toUtf8().constData();
        m_passedOver.Add(path);
    }
    lock.Release();
    return moved;
}

void PackageFiller::PassOverBlocked(const QString& path)
{
    if (m_passedOver.Contains(path) || !QFileInfo::exists(path))
        return;
    // Blocked for good by something no owner can ever release: told once a run (the set says
    // who adds it first, as the listing and the reading threads may both meet it).
    if (m_passedOver.Add(path)) {
        LOG(WARNING) << "Document blocked by something that is not a lock at "
                     << LockFilePath(path).toUtf8().constData() << ", left in place: " << path.toUtf8().constData();
    }
}

QByteArray PackageFiller::EventId(const QString& path, const QString& document) const
{
    return m_identity.EventId(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), document);
}

} // namespace Norvex::Tracking
