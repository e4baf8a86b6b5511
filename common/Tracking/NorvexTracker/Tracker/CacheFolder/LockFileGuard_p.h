#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include <QByteArray>
#include <QString>

namespace Norvex::Tracking {

// Owns the lock file "<path>.lock" of a document (or of the dump file) for as long as it
// lives. The lock is created exclusively: constructing a guard for a path whose lock already
// exists leaves the guard without a lock (IsLocked() is false). While the guard holds the
// lock, no other process can judge it stale: the guard keeps the lock file open under an
// exclusive flock(2), which the system drops only when the owner closes it or ends.
class LockFileGuard
{
public:
    LockFileGuard() = default;
    explicit LockFileGuard(const QString& path);
    // Takes the lock of the document `path` as a sender takes one to deliver it: the lock is a
    // second name of the document itself, made only once this process holds the document's
    // flock, so it is never seen unheld, and taking it creates no file. Where the document
    // cannot be held so (no hard links or no flock there, or not a regular file) the lock is
    // a file of its own, as the constructor makes it. A document that cannot be opened gets no
    // lock (Error() says why: ENOENT when it is gone).
    static LockFileGuard TakeDocument(const QString& path);
    ~LockFileGuard();

    LockFileGuard(LockFileGuard&& other) noexcept;
    LockFileGuard& operator=(LockFileGuard&& other) noexcept;
    LockFileGuard(const LockFileGuard&) = delete;
    LockFileGuard& operator=(const LockFileGuard&) = delete;

    bool IsLocked() const;
    // Why the lock could not be taken (EEXIST: it exists already); 0 when it was.
    int Error() const { return m_error; }
    // The document, open for reading, when the lock is a name of it (TakeDocument); else -1.
    int DocumentDescriptor() const { return m_ofDocument ? m_fd : -1; }
    // Removes the lock file now (when held); the guard then holds nothing.
    void Release();

private:
    QByteArray m_lockPath; // encoded for the file system, kept for the unlink on release
    int m_fd = -1;
    int m_error = 0;
    bool m_ofDocument = false; // m_fd is the document, whose second name the lock is
};

} // namespace Norvex::Tracking
