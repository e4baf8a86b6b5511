#pragma once

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsInitParams.h"

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QProcess>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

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
// Writes `path` so that the file system tells it was stored after `previous` (made anew until
// its creation time is later; the file system's clock ticks in milliseconds).
bool WriteFileStoredAfter(const QString& path, const QString& previous, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

QSharedPointer<Norvex::Tracking::TraceableEvent> MakeEvent(const QString& name, qint64 msecsSinceEpoch);

// The documents that `bytes` holds back to back (each begins with a line feed and "<event "),
// in order.
QList<QByteArray> SplitDocuments(const QByteArray& bytes);

// Whether `bytes` is a whole event document, exactly as the event it parses into writes it.
bool IsWholeDocument(const QByteArray& bytes);

// A cache folder of the running test's own: "<cache location>/<test name>/2.1.0.5".
class ProductFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_params.productKey = QString::fromLatin1(info->name()).replace(QLatin1Char('/'), QLatin1Char('_'));
        m_params.productVersion = QStringLiteral("2.1.0.5");
        m_root = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        m_keyFolder = m_root + QLatin1Char('/') + m_params.productKey;
        QDir(m_keyFolder).removeRecursively();
    }

    void TearDown() override { QDir(m_keyFolder).removeRecursively(); }

    QString Folder() const { return m_keyFolder + QStringLiteral("/2.1.0.5"); }
    QString InFolder(const QString& name) const { return Folder() + QLatin1Char('/') + name; }

    Norvex::Tracking::NorvexSoftwareStatisticsInitParams m_params;
    QString m_root;
    QString m_keyFolder;
    QTemporaryDir m_temp;
};

// The lock-holding child process: started waiting, takes the lock of `path` on Go(), keeps it
// until Finish() closes its input or Kill() ends it with SIGKILL.
class LockHolder
{
public:
    enum class Hold
    {
        LockFile, // the lock of `path`, a file of its own
        Document, // the lock of the document `path`, taken as a sender takes it to deliver it
        Flock,    // an exclusive flock on `path` itself, as an appender of a shared file holds it
    };
    explicit LockHolder(const QString& path, Hold hold = Hold::LockFile);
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
