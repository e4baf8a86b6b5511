#pragma once

#include "Tracking/NorvexTracker/Tracker/TraceableEvent.h"

#include <QByteArray>
#include <QProcess>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace CacheTest {

// Everything below `root` (hidden entries included): relative path, kind and content digest,
// sorted; equal snapshots mean nothing changed on disk.
QStringList Snapshot(const QString& root);

// The names of the entries directly in `folder`, sorted.
QStringList EntryNames(const QString& folder);

bool WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

QSharedPointer<Norvex::Tracking::TraceableEvent> MakeEvent(const QString& name, qint64 msecsSinceEpoch);

// The lock-holding child process: started waiting, takes the lock of `path` on Go(), keeps it
// until Finish() closes its input or Kill() ends it with SIGKILL.
class LockHolder
{
public:
    explicit LockHolder(const QString& path);
    ~LockHolder();

    bool IsReady() const { return m_ready; }
    void Go();
    // The child's answer to Go(): "locked", "busy", or empty when none came in time.
    QString Answer();
    bool Kill();
    // Closes the child's input and waits for it; its exit code, or -1 when it did not end well.
    int Finish();

private:
    QString ReadLine();

    QProcess m_process;
    bool m_ready = false;
};

} // namespace CacheTest
