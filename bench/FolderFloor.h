#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace Norvex::Bench {

// The least the cache folder's protocol costs a sender, in plain POSIX calls: each document is
// opened and flocked, its lock made as a second name of it (and checked to name it), and it is
// read (not parsed) through the same descriptor; once the package is delivered, each document
// is removed and then its lock. The folder changes three times per document, as the sender's
// does. Packages are taken on one thread; a package may be removed on another.
class FolderFloor
{
public:
    // The documents of one package, their locks held.
    class Package
    {
    public:
        Package() = default;
        // Releases the locks still held: the documents stay.
        ~Package();
        Package(Package&& other) noexcept;
        Package& operator=(Package&& other) noexcept;
        Package(const Package&) = delete;
        Package& operator=(const Package&) = delete;

        const QByteArray& Events() const { return m_events; }
        // Removes the documents, then their locks; false when a call failed.
        bool Remove();

    private:
        friend class FolderFloor;
        struct Held
        {
            std::string path;
            int lock = -1; // the document, flocked
        };
        void Release();

        QByteArray m_events;
        std::vector<Held> m_held;
    };

    explicit FolderFloor(const QString& folder);
    FolderFloor(const FolderFloor&) = delete;
    FolderFloor& operator=(const FolderFloor&) = delete;

    // Lists the folder's documents in file-system order; false when it cannot be read.
    bool List();
    // Locks and reads the next listed documents into `package`, back to back, while they stay
    // below `limit` bytes (a first one always goes); the one that closed it opens the next
    // package without being read again. False when none is left or a call failed.
    bool Take(int limit, Package& package);

private:
    // Locks and reads the next listed document into m_carried.
    bool TakeNext();

    std::string m_prefix;
    std::vector<std::string> m_names;
    size_t m_next = 0;
    Package m_carried; // a document that closed a package, first in the next one
};

} // namespace Norvex::Bench
