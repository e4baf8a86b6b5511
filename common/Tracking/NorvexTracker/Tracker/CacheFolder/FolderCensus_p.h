#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderWatch_p.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <string_view>

namespace Norvex::Tracking {

// Keeps the count of a folder's unlocked documents between readings of its listing, by the
// changes a FolderWatch reports. While the folder holds fewer than `wanted` unlocked
// documents, so that its listing is read to its end, the census knows every document and
// every lock by name and takes in each change: a document or lock that comes or goes, by
// whomever, costs no reading of the folder. At `wanted` or more, the count stops there, as
// CacheFolder counts; only this cache's own new documents are carried on then, and any other
// change makes the folder be read again. So is it after anything the census cannot follow by
// name: an overflowed queue, the folder itself replaced, a link named like a document, or
// more names than it keeps.
//
// Not thread-safe; the cache uses it under its name lock, with the watch it announces its
// own documents to.
class FolderCensus
{
public:
    FolderCensus(const QString& folder, int wanted);

    // The folder's unlocked documents, up to `wanted`, as a fresh count of it would say:
    // CacheFolder::CountUnlockedDocuments(folder, wanted, ...). Reads the folder only when the
    // changes `watch` reports since the previous call cannot be taken in.
    int Count(FolderWatch& watch);

private:
    enum class State
    {
        Unknown, // to be read
        Named,   // every document and lock known by name
        Carried, // only the count, carried on while only our own documents come
    };

    int Read(FolderWatch& watch);
    bool Follow(FolderWatch& watch);
    void Take(FolderWatch::Change change, std::string_view name, bool announced);
    void TakeDocument(std::string_view name);
    void Forget();

    void AddDocument(std::string_view name);
    void RemoveDocument(std::string_view name);
    void AddLock(std::string_view document);
    void RemoveLock(std::string_view document);

    const QString m_folder;
    const QByteArray m_prefix; // the folder's path with its separator, encoded
    const int m_wanted;
    State m_state = State::Unknown;
    int m_count = 0; // Named: the unlocked documents; Carried: up to m_wanted
    QSet<QByteArray> m_documents; // regular files named like documents
    QSet<QByteArray> m_locked;    // names of documents whose lock stands, present or not
};

} // namespace Norvex::Tracking
