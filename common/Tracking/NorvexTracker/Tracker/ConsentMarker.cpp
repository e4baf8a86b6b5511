/*
 * Keeps the user's consent as a small marker file in the cache folder and deletes cached documents
 * on request. A missing marker means Given; Pending and Revoked are written as text. Write
 * replaces the marker in one step, so Read sees either the old state or the new one. The purge
 * takes each document's lock before deleting it and leaves files that are not named like documents
 * alone.
 */
#include "Tracking/NorvexTracker/Tracker/ConsentMarker_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/LockFile_p.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Norvex::Tracking {

namespace {

constexpr char PendingText[] = "PENDING";
constexpr char RevokedText[] = "REVOKED";
constexpr char RejectedFolder[] = "rejected";

QString MarkerPath(const QString& folder)
{
    return folder + QLatin1Char('/') + QLatin1String(ConsentMarker::FileName);
}

// Reads errno, so it has to run before any other call that could change it.
QString SystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}


void PurgeFolder(const QString& folder, int& deleted, int& locked)
{
    // Locked ones too: each is taken below, or counted as held.
    for (const QFileInfo& document : CacheFolder::ListDocuments(folder, false)) {
        if (!ConsentMarker::IsDocumentName(document.fileName()))
            continue;
        const QString path = document.filePath();
        const QByteArray encoded = QFile::encodeName(path);
        // A link named like a document points somewhere else, and that is not ours.
        struct stat info;
        if (::lstat(encoded.constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        LockFileGuard lock = CreateLockFile(path);
        // A lock that a dead process left would otherwise keep its document for ever.
        if (!lock.IsLocked() && RemoveStaleLockFile(path))
            lock = CreateLockFile(path);
        // Still held after the stale lock check, so a live process may be using the document: it
        // stays and is only counted.
        if (!lock.IsLocked()) {
            ++locked;
            continue;
        }
        // A document that cannot be unlinked counts in neither total.
        if (::unlink(encoded.constData()) == 0)
            ++deleted;
        lock.Release();
    }
}

} // namespace

bool ConsentMarker::Write(const QString& folder, TrackingConsent consent, QString* error)
{
    const QByteArray path = QFile::encodeName(MarkerPath(folder));
    // Given is stored as no file at all, so a marker that is already gone counts as success.
    if (consent == TrackingConsent::Given) {
        if (::unlink(path.constData()) == 0 || errno == ENOENT)
            return true;
        if (error)
            *error = SystemError();
        return false;
    }

    const char* text = consent == TrackingConsent::Revoked ? RevokedText : PendingText;
    // The process id keeps two processes from writing the same temporary file. It lies beside the
    // marker because rename cannot cross file systems.
    const QByteArray temporary = path + ".tmp" + QByteArray::number(static_cast<qint64>(::getpid()));
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error)
            *error = SystemError();
        return false;
    }
    const ssize_t length = static_cast<ssize_t>(std::strlen(text));
    bool ok = ::write(fd, text, static_cast<size_t>(length)) == length;
    // close stands first in the expression so that the descriptor is closed even when the write
    // failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.constData(), path.constData()) == 0;
    if (!ok) {
        // The error text is taken before the clean-up, whose unlink could overwrite errno.
        if (error)
            *error = SystemError();
        ::unlink(temporary.constData());
    }
    return ok;
}

TrackingConsent ConsentMarker::Read(const QString& folder)
{
    const QByteArray path = QFile::encodeName(MarkerPath(folder));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Only a missing marker means Given. Any other failure, such as a denied permission or a link
    // in its place, gives Pending, so an unreadable marker never passes as consent.
    if (fd < 0)
        return errno == ENOENT ? TrackingConsent::Given : TrackingConsent::Pending;
    char text[16] = {};
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // The length must match exactly: "REVOKED" is 7 bytes, while "REVOKED" with a line feed is 8
    // and reads as Pending.
    if (length == static_cast<ssize_t>(sizeof RevokedText - 1)
        && std::memcmp(text, RevokedText, sizeof RevokedText - 1) == 0)
        return TrackingConsent::Revoked;
    return TrackingConsent::Pending;
}

void ConsentMarker::PurgeDocuments(const QString& folder, int& deleted, int& locked)
{
    // PurgeFolder only adds to the totals, because it may run twice here, so they are reset first.
    deleted = 0;
    locked = 0;
    PurgeFolder(folder, deleted, locked);
    const QString rejected = folder + QLatin1Char('/') + QLatin1String(RejectedFolder);
    struct stat info;
    // Only a real sub-folder: a link there would lead the purge out of the cache.
    if (::lstat(QFile::encodeName(rejected).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        PurgeFolder(rejected, deleted, locked);
}

bool ConsentMarker::IsDocumentName(const QString& name)
{
    if (!name.endsWith(QLatin1String(".xml")))
        return false;
    // Two or three runs of digits joined by single hyphens.
    int parts = 0;
    bool inDigits = false;
    for (int i = 0; i < name.size() - 4; ++i) {
        const QChar c = name.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            if (!inDigits)
                ++parts;
            inDigits = true;
        } else if (c == QLatin1Char('-') && inDigits) {
            inDigits = false;
        } else {
            return false;
        }
    }
    // The name must end in a digit: "12-345.xml" and "1-2-3.xml" pass, while "12.xml" has one run,
    // "1-2-.xml" ends in a hyphen and ".xml" has no digits.
    return inDigits && (parts == 2 || parts == 3);
}

} // namespace Norvex::Tracking
