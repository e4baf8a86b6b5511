// What the cache does when its folder or its disk fails it: every document it reports stored
// is there whole, every other one is reported with the system's reason, nothing partial is
// ever left, and storing resumes by itself once the cause is gone.
#include "CacheTestSupport.h"
#include "TmpfsMount.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace Norvex::Tracking;
using CacheTest::EntryNames;
using CacheTest::IsWholeDocument;
using CacheTest::MakeEvent;
using CacheTest::ReadFile;
using CacheTest::Snapshot;
using CacheTest::SplitDocuments;
using CacheTest::TmpfsMount;
using CacheTest::WriteFile;

namespace {

constexpr qint64 Stamp = 1577836800123;

QString SystemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

mode_t ModeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

QSharedPointer<TraceableEvent> NumberedEvent(int i, int bulk)
{
    const auto event = MakeEvent(QStringLiteral("E"), Stamp + i);
    event->SetParameter(QStringLiteral("i"), QString::number(i));
    event->SetParameter(QStringLiteral("bulk"), QString(bulk, QLatin1Char('b')));
    return event;
}

// Stands in for a disk with room for `g_room` more bytes: writes beyond it are cut short,
// then fail with ENOSPC, as a filling file system does.
std::atomic<long> g_room{0};

ssize_t WriteWithinRoom(int fd, const void* data, size_t size)
{
    const long room = g_room.load();
    if (room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t written = ::write(fd, data, std::min<size_t>(size, static_cast<size_t>(room)));
    if (written > 0)
        g_room -= written;
    return written;
}

class StoreFailureTest : public CacheTest::ProductFolderTest
{
protected:
    // Stores events 0..count-1 until the cache and the dump fail; what was reported stored.
    QSet<QString> StoreUntilFull(EventCache& cache, int count, int bulk, QStringList& errors, QStringList& dumpErrors)
    {
        QSet<QString> stored;
        for (int i = 0; i < count; ++i) {
            QString error;
            QString dumpError;
            if (cache.Store(NumberedEvent(i, bulk), &error, &dumpError))
                stored.insert(QString::number(i));
            else
                errors << error;
            if (!dumpError.isEmpty())
                dumpErrors << dumpError;
        }
        return stored;
    }

    // Every document in the folder is whole and one of `stored`, and all of those are there;
    // no lock is left; the dump holds whole documents only.
    void ExpectNothingPartial(const QSet<QString>& stored, const QString& dump)
    {
        QSet<QString> found;
        for (const QFileInfo& file : QDir(Folder()).entryInfoList({QStringLiteral("*.xml")}, QDir::Files)) {
            const QByteArray bytes = ReadFile(file.filePath());
            EXPECT_TRUE(IsWholeDocument(bytes)) << file.fileName().toStdString();
            TraceableEvent event{QString()};
            event.FromXml(QString::fromUtf8(bytes));
            found.insert(event.GetParameters().value(QStringLiteral("i")));
        }
        EXPECT_EQ(found, stored);
        EXPECT_TRUE(QDir(Folder()).entryList({QStringLiteral("*.lock")}, QDir::Files).isEmpty());
        for (const QByteArray& document : SplitDocuments(ReadFile(dump)))
            EXPECT_TRUE(IsWholeDocument(document)) << document.left(80).toStdString();
    }
};

// The cache folder on a file system of 160 KiB that fills up as events come.
TEST_F(StoreFailureTest, FileSystemThatFillsUpReportsEveryLostDocument)
{
    ASSERT_TRUE(QDir().mkpath(Folder()));
    TmpfsMount disk(Folder(), 160);
    if (!disk.IsMounted())
        GTEST_SKIP() << disk.Why().toStdString() << "; WritesThatRunOutOfRoom covers the same through a write seam";

    EventCache cache(m_params);
    const QString dump = InFolder(QStringLiteral("dump.log"));
    cache.SetDumpFilePath(dump);
    QStringList errors;
    QStringList dumpErrors;
    const QSet<QString> stored = StoreUntilFull(cache, 120, 3000, errors, dumpErrors);

    EXPECT_FALSE(stored.isEmpty());
    ASSERT_FALSE(errors.isEmpty()) << "160 KiB cannot take 120 documents of 3 KB";
    for (const QString& error : errors)
        EXPECT_TRUE(error.contains(SystemText(ENOSPC)) && error.contains(Folder())) << error.toStdString();
    EXPECT_FALSE(dumpErrors.isEmpty());
    ExpectNothingPartial(stored, dump);

    // Room again: storing works without anything else being done.
    ASSERT_TRUE(QFile::remove(dump));
    QString error;
    EXPECT_TRUE(cache.Store(NumberedEvent(1000, 3000), &error)) << error.toStdString();
}

TEST_F(StoreFailureTest, WritesThatRunOutOfRoom)
{
    EventCache cache(m_params);
    const QString dump = m_temp.filePath(QStringLiteral("dump.log"));
    cache.SetDumpFilePath(dump);
    const int documentSize = NumberedEvent(1, 3000)->ToXml().toUtf8().size();
    // Room for eleven and a half documents in all, cache files and dump copies together: the
    // sixth event's document fits, its dump copy is cut short.
    g_room = documentSize * 23 / 2;
    cache.SetWriterForTesting(&WriteWithinRoom);
    QStringList errors;
    QStringList dumpErrors;
    const QSet<QString> stored = StoreUntilFull(cache, 30, 3000, errors, dumpErrors);

    EXPECT_EQ(stored.size(), 6);
    EXPECT_EQ(errors.size(), 24);
    for (const QString& error : errors)
        EXPECT_TRUE(error.contains(SystemText(ENOSPC))) << error.toStdString();
    EXPECT_EQ(dumpErrors.size(), 25);
    EXPECT_EQ(SplitDocuments(ReadFile(dump)).size(), 5) << "the half copy is taken back out";
    ExpectNothingPartial(stored, dump);

    g_room = 1 << 30;
    EXPECT_TRUE(cache.Store(NumberedEvent(100, 10)));
    cache.SetWriterForTesting(nullptr);
}

// A cleaner deletes the folder: it is made again, with its parents, each private.
TEST_F(StoreFailureTest, VanishedFolderIsMadeAgain)
{
    EventCache cache(m_params);
    ASSERT_TRUE(QDir(m_keyFolder).removeRecursively());

    const auto event = NumberedEvent(1, 10);
    QString error;
    ASSERT_TRUE(cache.Store(event, &error)) << error.toStdString();
    EXPECT_EQ(ReadFile(InFolder(QFileInfo(cache.CachedFiles().value(0).filePath()).fileName())), event->ToXml().toUtf8());
    EXPECT_EQ(cache.CachedFiles().size(), 1);
    EXPECT_EQ(ModeOf(m_keyFolder), 0700u);
    EXPECT_EQ(ModeOf(Folder()), 0700u);

    // Deleted again, with lazy mode's count carried on meanwhile.
    EXPECT_FALSE(cache.IsFull());
    ASSERT_TRUE(QDir(Folder()).removeRecursively());
    ASSERT_TRUE(cache.Store(NumberedEvent(2, 10)));
    EXPECT_EQ(cache.CachedFiles().size(), 1);
    EXPECT_FALSE(cache.IsFull());
}

// The folder is held open between events; one that another program replaced must not keep
// taking documents where nobody looks any more.
TEST_F(StoreFailureTest, ReplacedFolderTakesTheNextDocument)
{
    EventCache cache(m_params);
    const QString aside = m_keyFolder + QStringLiteral("/aside");
    const struct
    {
        const char* change;
        std::function<bool()> make;
    } changes[] = {
        {"moved away and made anew", [&] { return QDir().rename(Folder(), aside) && QDir().mkpath(Folder()); }},
        {"deleted and made anew", [&] { return QDir(Folder()).removeRecursively() && QDir().mkpath(Folder()); }},
    };
    for (const auto& change : changes) {
        ASSERT_TRUE(cache.Store(NumberedEvent(1, 10))) << change.change;
        ASSERT_TRUE(change.make()) << change.change;
        const auto event = NumberedEvent(2, 10);
        ASSERT_TRUE(cache.Store(event)) << change.change;
        const QFileInfoList files = cache.CachedFiles();
        ASSERT_EQ(files.size(), 1) << change.change;
        EXPECT_EQ(ReadFile(files[0].filePath()), event->ToXml().toUtf8()) << change.change;
        ASSERT_TRUE(QDir(aside).removeRecursively() && QDir(Folder()).removeRecursively());
    }
}

// Folders that are there but cannot take documents: each event is reported with its reason,
// nothing is written anywhere, and once the folder is usable again storing resumes.
TEST_F(StoreFailureTest, UnusableFolderIsReportedAndNothingIsWritten)
{
    const bool root = ::geteuid() == 0;
    const struct
    {
        const char* name;
        int error;
        std::function<bool(std::unique_ptr<TmpfsMount>&)> spoil;
        std::function<bool()> mend;
    } cases[] = {
        {"replaced by a file", ENOTDIR,
         [&](std::unique_ptr<TmpfsMount>&) {
             return QDir(Folder()).removeRecursively() && WriteFile(Folder(), "in the way");
         },
         [&] { return QFile::remove(Folder()); }},
        {"a file in place of its parent", ENOTDIR,
         [&](std::unique_ptr<TmpfsMount>&) {
             return QDir(m_keyFolder).removeRecursively() && WriteFile(m_keyFolder, "in the way");
         },
         [&] { return QFile::remove(m_keyFolder); }},
        {"read-only", root ? EROFS : EACCES,
         [&](std::unique_ptr<TmpfsMount>& mount) {
             if (!root)
                 return QFile::setPermissions(Folder(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
             // Permissions do not stop root; a read-only file system does.
             mount = std::make_unique<TmpfsMount>(Folder(), 64);
             return mount->MakeReadOnly();
         },
         [&] { return QFile::setPermissions(Folder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventCache cache(m_params);
        std::unique_ptr<TmpfsMount> mount;
        if (!c.spoil(mount)) {
            if (mount && !mount->IsMounted()) {
                std::cout << "skipped \"" << c.name << "\": " << mount->Why().toStdString() << std::endl;
                continue;
            }
            FAIL() << "could not set the case up";
        }
        const QStringList before = Snapshot(m_root);
        for (int i = 0; i < 3; ++i) {
            QString error;
            EXPECT_FALSE(cache.Store(NumberedEvent(i, 10), &error));
            EXPECT_TRUE(error.contains(SystemText(c.error))) << error.toStdString();
        }
        EXPECT_EQ(Snapshot(m_root), before);
        EXPECT_FALSE(cache.IsFull());

        mount.reset();
        ASSERT_TRUE(c.mend());
        EXPECT_TRUE(cache.Store(NumberedEvent(9, 10)));
        EXPECT_EQ(cache.CachedFiles().size(), 1);
        ASSERT_TRUE(QDir(m_keyFolder).removeRecursively());
    }
}

// Whatever the umask, what the cache creates is the user's alone, also after the host changed
// its umask once the cache was made; folders it finds keep their modes.
TEST_F(StoreFailureTest, CreatedFilesAndFoldersArePrivate)
{
    struct Masks
    {
        mode_t atConstruction;
        mode_t atStore;
    };
    for (const Masks masks : {Masks{022, 022}, Masks{0277, 0277}, Masks{022, 0277}}) {
        const mode_t mask = masks.atStore;
        SCOPED_TRACE(QStringLiteral("umask %1, then %2").arg(masks.atConstruction, 0, 8).arg(mask, 0, 8).toStdString());
        ASSERT_TRUE(QDir(m_keyFolder).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(m_root));
        ASSERT_TRUE(QFile::setPermissions(m_root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                                      | QFileDevice::ReadOther | QFileDevice::ExeOther));
        const QString dumpFolder = m_temp.filePath(QStringLiteral("dump-%1-%2").arg(masks.atConstruction).arg(mask));
        const mode_t previous = ::umask(masks.atConstruction);
        {
            EventCache cache(m_params);
            ::umask(mask);
            cache.SetDumpFilePath(dumpFolder + QStringLiteral("/new/dump.log"));
            const bool stored = cache.Store(NumberedEvent(1, 10));
            LockFileGuard lock;
            const QString empty = cache.MakeFileName(QString::number(Stamp), lock);
            ::umask(previous);

            EXPECT_TRUE(stored);
            EXPECT_EQ(ModeOf(m_root), 0755u) << "an existing folder keeps its mode";
            EXPECT_EQ(ModeOf(m_keyFolder), 0700u);
            EXPECT_EQ(ModeOf(Folder()), 0700u);
            ASSERT_EQ(CacheFolder::ListDocuments(Folder(), false).size(), 2);
            for (const QFileInfo& file : CacheFolder::ListDocuments(Folder(), false))
                EXPECT_EQ(ModeOf(file.filePath()), 0600u) << file.fileName().toStdString();
            EXPECT_EQ(ModeOf(LockFilePath(empty)), 0600u);
            EXPECT_EQ(ModeOf(dumpFolder), 0700u);
            EXPECT_EQ(ModeOf(dumpFolder + QStringLiteral("/new")), 0700u);
            EXPECT_EQ(ModeOf(dumpFolder + QStringLiteral("/new/dump.log")), 0600u);
        }
    }
}

} // namespace
