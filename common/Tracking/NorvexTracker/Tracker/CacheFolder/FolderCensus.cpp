#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderCensus_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

namespace Norvex::Tracking {

namespace {

// Names (documents and locks together) the census keeps at most; a folder with more is
// counted the way a full one is.
constexpr int MaxNames = 4096;

// `name` as a key to look up, without a copy; never to be stored.
QByteArray Key(std::string_view name)
{
    return QByteArray::fromRawData(name.data(), static_cast<int>(name.size()));
}

QByteArray Copy(std::string_view name)
{
    return QByteArray(name.data(), static_cast<int>(name.size()));
}

} // namespace

FolderCensus::FolderCensus(const QString& folder, int wanted)
    : m_folder(folder)
    , m_prefix(QFile::encodeName(CacheFolder::PathPrefix(folder)))
    , m_wanted(wanted)
{
}

int FolderCensus::Count(FolderWatch& watch)
{
    if (m_state != State::Unknown && Follow(watch))
        return std::min(m_count, m_wanted);
    return Read(watch);
}

int FolderCensus::Read(FolderWatch& watch)
{
    Forget();
    // Changes from here on show in the watch, so none can slip in between.
    const bool watched = watch.Restart();
    bool exact = false;
    const int count = CacheFolder::CountUnlockedDocuments(m_folder, m_wanted, exact);
    if (!watched || !exact)
        return count;
    if (count < m_wanted) {
        // The listing was read to its end: a second read, as short, learns it by name. A
        // change meanwhile is in the watch too, and taking it in again changes nothing.
        m_state = State::Named;
        const bool listed = CacheFolder::ListDocumentsAndLocks(m_folder, MaxNames, [this](std::string_view name) {
            std::string_view document;
            if (CacheFolder::IsLockOfDocument(name, document))
                AddLock(document);
            else
                AddDocument(name);
        });
        if (listed)
            return count;
        Forget();
    }
    m_state = State::Carried;
    m_count = count;
    return count;
}

bool FolderCensus::Follow(FolderWatch& watch)
{
    const bool told = watch.ReadChanges([this](FolderWatch::Change change, std::string_view name, bool announced) {
        Take(change, name, announced);
    });
    return told && m_state != State::Unknown;
}

void FolderCensus::Take(FolderWatch::Change change, std::string_view name, bool announced)
{
    if (m_state == State::Unknown)
        return; // given up on already; the folder is read again
    std::string_view document;
    const bool lock = CacheFolder::IsLockOfDocument(name, document);
    if (!lock && !CacheFolder::IsDocumentName(name))
        return; // nothing a count looks at
    const bool comes = change == FolderWatch::Change::Created || change == FolderWatch::Change::MovedIn;
    if (m_state == State::Carried) {
        if (announced)
            m_count = std::min(m_wanted, m_count + 1);
        else
            Forget();
        return;
    }
    if (lock) {
        if (comes)
            AddLock(document);
        else
            RemoveLock(document);
    } else if (!comes) {
        RemoveDocument(name);
    } else if (announced) {
        AddDocument(name);
    } else {
        TakeDocument(name);
    }
    if (m_documents.size() + m_locked.size() > MaxNames)
        Forget();
}

// What stands under a document's name that came: what it is now decides, as for a fresh
// count. When it changed again since, that change is still to come, and is looked at then.
void FolderCensus::TakeDocument(std::string_view name)
{
    struct stat info;
    if (::lstat((m_prefix + Key(name)).constData(), &info) != 0) {
        if (errno == ENOENT)
            RemoveDocument(name);
        else
            Forget();
        return;
    }
    if (S_ISLNK(info.st_mode))
        Forget(); // its target can change with no change to the folder
    else if (S_ISREG(info.st_mode))
        AddDocument(name);
    else
        RemoveDocument(name); // a folder, a pipe, a socket: no document
}

void FolderCensus::Forget()
{
    m_state = State::Unknown;
    m_count = 0;
    m_documents.clear();
    m_locked.clear();
}

void FolderCensus::AddDocument(std::string_view name)
{
    const QByteArray key = Key(name);
    if (m_documents.contains(key))
        return; // renamed over one of the same name: still one document
    m_documents.insert(Copy(name));
    if (!m_locked.contains(key))
        ++m_count;
}

void FolderCensus::RemoveDocument(std::string_view name)
{
    const QByteArray key = Key(name);
    if (m_documents.remove(key) && !m_locked.contains(key))
        --m_count;
}

void FolderCensus::AddLock(std::string_view document)
{
    const QByteArray key = Key(document);
    if (m_locked.contains(key))
        return;
    m_locked.insert(Copy(document));
    if (m_documents.contains(key))
        --m_count;
}

void FolderCensus::RemoveLock(std::string_view document)
{
    const QByteArray key = Key(document);
    if (m_locked.remove(key) && m_documents.contains(key))
        ++m_count;
}

} // namespace Norvex::Tracking
