/*
 * Gives the cache tests their disk fixtures and a handle on a second process that holds locks. The
 * file helpers report failure by their return value instead of asserting, so a test has to check
 * them itself. WriteFileStoredAfter() builds on WriteFile() and StoredNs() to give files a
 * provable order of storage. LockHolder talks to its child in lines over standard input and
 * output: the constructor consumes "ready", then Go() has to come before Answer(), since both
 * answers arrive on one stream.
 */
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderReader_p.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace CacheTest {

namespace {
// Bounds each single wait, not a whole exchange: the LockHolder constructor waits once for the
// start and once for "ready", so it can take up to 40 seconds.
constexpr int ChildTimeoutMs = 20000;
}

QStringList Snapshot(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString entry = base.relativeFilePath(path);
        // Links are asked about first, because isDir() follows them and would record a link to a
        // folder as a plain folder.
        if (info.isSymLink())
            entry += QStringLiteral(" link ") + info.symLinkTarget();
        else if (info.isDir())
            entry += QStringLiteral(" dir");
        else
            entry += QStringLiteral(" file ")
                + QString::fromLatin1(QCryptographicHash::hash(ReadFile(path), QCryptographicHash::Md5).toHex());
        entries << entry;
    }
    entries.sort();
    return entries;
}

QStringList EntryNames(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

namespace {

qint64 StoredNs(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    return Norvex::Tracking::FolderReader(folder).StoredNs(QFile::encodeName(info.fileName()).constData());
}

} // namespace

bool WriteFileStoredAfter(const QString& path, const QString& previous, const QByteArray& bytes)
{
    const qint64 after = previous.isEmpty() ? 0 : StoredNs(previous);
    QElapsedTimer waited;
    waited.start();
    // The file is removed before each try because opening an existing one for writing only
    // truncates it and keeps its creation time. An empty `previous` makes the bound 0.
    do {
        QFile::remove(path);
        if (!WriteFile(path, bytes))
            return false;
    } while (StoredNs(path) <= after && waited.elapsed() < 5000);
    return StoredNs(path) > after;
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QSharedPointer<Norvex::Tracking::TraceableEvent> MakeEvent(const QString& name, qint64 msecsSinceEpoch)
{
    return QSharedPointer<Norvex::Tracking::TraceableEvent>(
        new Norvex::Tracking::TraceableEvent(name, QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch)));
}

QList<QByteArray> SplitDocuments(const QByteArray& bytes)
{
    QList<QByteArray> documents;
    int start = 0;
    while (start < bytes.size()) {
        // Searching from start + 1 skips the line feed that opens the current document. In
        // "\n<event a\n<event b" the first search finds 9, giving bytes 0 to 8 and then 9 to 17.
        int next = bytes.indexOf("\n<event ", start + 1);
        if (next < 0)
            next = bytes.size();
        documents << bytes.mid(start, next - start);
        start = next;
    }
    return documents;
}

bool IsWholeDocument(const QByteArray& bytes)
{
    Norvex::Tracking::TraceableEvent event{QString()};
    return event.FromXml(QString::fromUtf8(bytes)) && event.ToXml().toUtf8() == bytes;
}

LockHolder::LockHolder(const QString& path, Hold hold)
{
    // The child's errors go to the test's own error stream, so its standard output carries nothing
    // but the lines ReadLine() expects.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{path};
    if (hold == Hold::Flock)
        arguments.prepend(QStringLiteral("--flock"));
    else if (hold == Hold::Document)
        arguments.prepend(QStringLiteral("--document"));
    m_process.start(QStringLiteral(CACHE_LOCK_HOLDER), arguments);
    m_ready = m_process.waitForStarted(ChildTimeoutMs) && ReadLine() == QLatin1String("ready");
}

LockHolder::~LockHolder()
{
    if (m_process.state() != QProcess::NotRunning)
        Kill();
}

void LockHolder::Go()
{
    m_process.write("go\n");
    m_process.waitForBytesWritten(ChildTimeoutMs);
}

QString LockHolder::Answer()
{
    return ReadLine();
}

bool LockHolder::Kill()
{
    m_process.kill();
    // True only for a child this call ended: waitForFinished() is false when the process had
    // already finished.
    return m_process.waitForFinished(ChildTimeoutMs) && m_process.exitStatus() == QProcess::CrashExit;
}

int LockHolder::Finish()
{
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(ChildTimeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QString LockHolder::ReadLine()
{
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + ChildTimeoutMs;
    while (!m_process.canReadLine()) {
        const qint64 left = deadline - QDateTime::currentMSecsSinceEpoch();
        if (left <= 0 || m_process.state() == QProcess::NotRunning)
            return QString();
        // Waits at most a second at a time, then looks again for a whole line, the deadline and
        // the child's state. A line already received is returned even if the child has exited
        // since.
        m_process.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 1000)));
    }
    return QString::fromLatin1(m_process.readLine()).trimmed();
}

} // namespace CacheTest
