/*
 * Builds a document's name and its lock's in two fixed buffers. The constructor writes stamp and
 * thread once; SetCounter rewrites only what follows m_baseLength, so another candidate name costs
 * little.
 */
#include "Tracking/NorvexTracker/Tracker/CacheFolder/DocumentName_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"

#include <QDir>
#include <QFile>

#include <charconv>
#include <cstring>

namespace Norvex::Tracking {

namespace {

template <typename Number>
char* Append(char* at, Number value)
{
    // A 64-bit number takes at most 20 characters with its sign, so 24 always suffice; no NUL is
    // written.
    return std::to_chars(at, at + 24, value).ptr;
}

} // namespace

DocumentName::DocumentName(qint64 stamp, long thread)
{
    static_assert(sizeof m_lock >= sizeof m_text + sizeof CacheFolder::LockSuffix - 1, "room for the lock's suffix");
    m_baseLength = static_cast<size_t>(Append(m_text, stamp) - m_text);
    m_text[m_baseLength++] = '-';
    m_baseLength = static_cast<size_t>(Append(m_text + m_baseLength, thread) - m_text);
    SetCounter(0);
}

void DocumentName::SetCounter(long counter)
{
    char* end = m_text + m_baseLength;
    if (counter != 0) {
        *end++ = '-';
        end = Append(end, counter);
    }
    // The fifth byte is the NUL, which m_nameLength leaves out: "12-7.xml" gives 8.
    std::memcpy(end, ".xml", 5);
    m_nameLength = static_cast<size_t>(end + 4 - m_text);
    std::memcpy(m_lock, m_text, m_nameLength);
    std::memcpy(m_lock + m_nameLength, CacheFolder::LockSuffix, sizeof CacheFolder::LockSuffix);
}

QString DocumentName::PathIn(const QString& folder) const
{
    return QDir::toNativeSeparators(folder + QDir::separator() + QFile::decodeName(NameBytes()));
}

} // namespace Norvex::Tracking
