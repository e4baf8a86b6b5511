#pragma once

#include <QByteArray>
#include <QString>

#include <string>

namespace Norvex::Bench {

// The least any store of one event document in its own file can do with plain POSIX calls:
// create the lock exclusively, create the document, write its bytes, close it, remove the lock.
class PosixFloor
{
public:
    // `tag` goes between the thread id and ".xml", so the floor can share a folder with the
    // tracker without ever taking a name the tracker might choose.
    PosixFloor(const QString& folder, const std::string& tag);

    // Stores `document` under "<ms>-<tid><tag><n>.xml" (n counting up) and returns that path,
    // empty on failure.
    const std::string& Store(const QByteArray& document);

private:
    std::string m_prefix; // "<folder>/"
    std::string m_path;
    std::string m_lockPath;
    std::string m_tag;
    long m_threadId;
    long m_sequence = 0;
};

} // namespace Norvex::Bench
