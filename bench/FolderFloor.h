#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace Norvex::Bench {

// The least the cache folder's protocol costs a sender, in plain POSIX calls on one thread
// and one after another: each document's lock is created exclusively, flocked and given its
// owner's text, and the document is read (not parsed); once the package is delivered, each
// document is removed and then its lock. The folder changes four times per document, as the
// sender's does.
class FolderFloor
{
public:
    explicit FolderFloor(const QString& folder);
    // Releases what is still held: the locks go, the documents stay.
    ~FolderFloor();
    FolderFloor(const FolderFloor&) = delete;
    FolderFloor& operator=(const FolderFloor&) = delete;

    // Lists the folder's documents in file-system order; false when it cannot be read.
    bool List();
    // Locks and reads the next listed documents into `events`, back to back, while they stay
    // below `limit` bytes (a first one always goes); the one that closed it opens the next
    // package without being read again. False when none is left or a call failed.
    bool Take(int limit, QByteArray& events);
    // Removes the documents taken last, then their locks; false when a call failed.
    bool Remove();

    int Taken() const { return static_cast<int>(m_held.size()); }

private:
    struct Held
    {
        std::string path;
        int lock = -1;
    };

    // Locks and reads the next listed document into m_carried.
    bool TakeNext();
    static void Release(std::vector<Held>& held);

    std::string m_prefix;
    std::vector<std::string> m_names;
    size_t m_next = 0;
    std::vector<Held> m_held;  // the package taken last
    Held m_carried;            // read, closed the package before; first in the next one
    QByteArray m_carriedText;
    std::string m_owner; // the text a lock gets: pid, program, host
};

} // namespace Norvex::Bench
