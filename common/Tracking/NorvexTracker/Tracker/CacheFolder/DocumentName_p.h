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

// The one spelling of a new document's name and of its lock's: "<stamp>-<thread>.xml", and
// "<stamp>-<thread>-<counter>.xml" while that name is taken, with "<name>.lock" beside it.
// Made without QString: a name is made for every event.
class DocumentName
{
public:
    // `stamp` in ms since the epoch, `thread` the storing thread's id, both in decimal.
    DocumentName(qint64 stamp, long thread);

    // Counter 0 is the first candidate, without a counter in the name.
    void SetCounter(long counter);

    const char* Name() const { return m_text; }
    QByteArray NameBytes() const { return QByteArray(m_text, static_cast<int>(m_nameLength)); }
    const char* LockName() const { return m_lock; }
    // The path of the document in `folder`, with the system's separators.
    QString PathIn(const QString& folder) const;

private:
    // Three numbers of at most 20 digits and a sign, two dashes, ".xml".
    char m_text[80];
    char m_lock[80 + 8];
    size_t m_baseLength = 0;
    size_t m_nameLength = 0;
};

} // namespace Norvex::Tracking
