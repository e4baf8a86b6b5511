/*
 * Checks a folder-based event cache from the outside: a test stores events, then compares the
 * names and bytes on disk, the listing and the full or not-full answer with values worked out
 * here. Expected names come from a fixed stamp, the storing thread's id and a counter, so a test
 * knows beforehand which file an event must land in. The fixture gives a test its own product
 * folder under the cache location, cleared before and after. Foreign files, locks, links, a forked
 * child and parallel threads play the other writers. Dump copies and decoys go to a separate
 * temporary folder, so they do not disturb what is counted.
 */
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/EventCache_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Norvex::Tracking;
using CacheTest::EntryNames;
using CacheTest::MakeEvent;
using CacheTest::ReadFile;
using CacheTest::Snapshot;
using CacheTest::WriteFile;

namespace {

// Events share this stamp on purpose, so that their names collide and the counter has to tell them
// apart; tests add small offsets where they want plain names.
constexpr qint64 Stamp = 1577836800123;

// The kernel's id for the calling thread, as it appears in document names. It must be asked on the
// thread that stores, since another thread would give another name.
QString ThreadId()
{
    return QString::number(static_cast<long>(::syscall(SYS_gettid)));
}

// Works out the expected name without asking the cache. The first document of a stamp and thread
// has no counter: stamp 5 and thread 7 give 5-7.xml, then 5-7-1.xml, then 5-7-2.xml.
QString Name(qint64 stamp, const QString& tid, int counter = 0)
{
    QString name = QString::number(stamp) + QLatin1Char('-') + tid;
    if (counter > 0)
        name += QLatin1Char('-') + QString::number(counter);
    return name + QStringLiteral(".xml");
}

// Sorted, so that comparisons do not depend on the order of the listing. The order is by character
// code, which puts G.XML before f.xml.
QStringList FileNames(const QFileInfoList& files)
{
    QStringList names;
    for (const QFileInfo& file : files)
        names << file.fileName();
    names.sort();
    return names;
}

// The product key is the test's own name, so two tests do not meet in one folder. Nothing here
// creates the folder: that is left to the cache under test.
class EventCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_params.productKey = QString::fromLatin1(info->name());
        m_params.productVersion = QStringLiteral("2.1.0.5");
        m_root = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        m_keyFolder = m_root + QLatin1Char('/') + m_params.productKey;
        // The folder lies in the cache location and outlives the process, so leftovers of a run
        // that was cut short would otherwise be counted as documents.
        QDir(m_keyFolder).removeRecursively();
    }

    void TearDown() override { QDir(m_keyFolder).removeRecursively(); }

    // Spelled out apart from EventCache::Folder(), so that it can check it. The version must stay
    // the same as the one SetUp puts into m_params.
    QString Folder() const { return m_keyFolder + QStringLiteral("/2.1.0.5"); }
    QString InFolder(const QString& name) const { return Folder() + QLatin1Char('/') + name; }

    NorvexSoftwareStatisticsInitParams m_params;
    QString m_root;
    QString m_keyFolder;
    // Lies outside the product folder and goes away with the fixture, so dumps, decoys and moved
    // files neither count as documents nor need clean-up.
    QTemporaryDir m_temp;
};

TEST_F(EventCacheTest, FolderIsCreatedPerProductKeyAndVersion)
{
    const EventCache cache(m_params);
    EXPECT_EQ(cache.Folder(), m_root + QDir::separator() + m_params.productKey + QDir::separator()
                                  + m_params.productVersion);
    EXPECT_TRUE(QFileInfo(cache.Folder()).isDir());

    // An existing folder and its documents are kept as they are.
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("old.xml")), "kept"));
    // A second cache over the same folder goes through the constructor again, this time with
    // something there to lose.
    const EventCache again(m_params);
    EXPECT_EQ(ReadFile(InFolder(QStringLiteral("old.xml"))), QByteArray("kept"));
}

TEST_F(EventCacheTest, NamesCountUpWithinOneThreadAndMillisecond)
{
    EventCache cache(m_params);
    const QString tid = ThreadId();
    QStringList expected;
    QMap<QString, QByteArray> documents;
    // Stores one event and notes the name and bytes it should have. The parameter is set before
    // both Store and ToXml, so the two see the same document.
    const auto store = [&](const QString& eventName, qint64 stamp, const QString& fileName) {
        const auto event = MakeEvent(eventName, stamp);
        event->SetParameter(QStringLiteral("k"), eventName);
        cache.Store(event);
        expected << fileName;
        documents[fileName] = event->ToXml().toUtf8();
    };
    store(QStringLiteral("A"), Stamp, Name(Stamp, tid));
    store(QStringLiteral("B"), Stamp, Name(Stamp, tid, 1));
    store(QStringLiteral("C"), Stamp, Name(Stamp, tid, 2));
    store(QStringLiteral("D"), Stamp + 1, Name(Stamp + 1, tid));
    // Going back to the first stamp after a later one continues its count at 3: the names already
    // on disk for that stamp must not be taken again.
    store(QStringLiteral("E"), Stamp, Name(Stamp, tid, 3));
    // Storing order is not name order: '-' sorts before '.', so 5-7-1.xml comes ahead of 5-7.xml,
    // which was stored first.
    expected.sort();

    // Nothing but the documents: no lock file is left behind, no dump is written.
    EXPECT_EQ(EntryNames(Folder()), expected);
    for (auto it = documents.cbegin(); it != documents.cend(); ++it)
        EXPECT_EQ(ReadFile(InFolder(it.key())), it.value()) << it.key().toStdString();
}

TEST_F(EventCacheTest, NameInUseByADocumentOrALockIsSkipped)
{
    EventCache cache(m_params);
    const QString tid = ThreadId();
    // A foreign document under the first name, and a lock without a document (a sender still
    // holding a delivered file) under the second.
    ASSERT_TRUE(WriteFile(InFolder(Name(Stamp, tid)), "foreign"));
    // Creates just the lock, with no document beside it, and holds it until the test ends. That is
    // why the .lock entry is still expected in the last listing.
    const LockFileGuard held = CreateLockFile(InFolder(Name(Stamp, tid, 1)));
    ASSERT_TRUE(held.IsLocked());

    LockFileGuard lock;
    // Counter 0 is taken by the document and counter 1 by the lock, so the call has to settle on
    // 2. It hands back the path and, through the second argument, the lock that guards the still
    // empty file.
    const QString path = cache.MakeFileName(QString::number(Stamp), lock);
    EXPECT_EQ(path, QDir::toNativeSeparators(InFolder(Name(Stamp, tid, 2))));
    ASSERT_TRUE(lock.IsLocked());
    EXPECT_TRUE(HasLockFile(path));
    EXPECT_EQ(QFileInfo(path).size(), 0);
    // Locked while empty: only the foreign document is ready.
    EXPECT_EQ(FileNames(cache.CachedFiles()), QStringList{Name(Stamp, tid)});
    // Releasing the lock leaves the empty file behind, and its name stays taken: the Store below
    // must move on to counter 3.
    lock.Release();

    cache.Store(MakeEvent(QStringLiteral("E"), Stamp));
    EXPECT_EQ(ReadFile(InFolder(Name(Stamp, tid))), QByteArray("foreign"));
    QStringList expected{Name(Stamp, tid), Name(Stamp, tid, 1) + QStringLiteral(".lock"), Name(Stamp, tid, 2),
                         Name(Stamp, tid, 3)};
    expected.sort();
    EXPECT_EQ(EntryNames(Folder()), expected);
}

// Both threads store under one stamp through one cache. Their ids alone must keep the names apart,
// so neither expected name carries a counter.
TEST_F(EventCacheTest, ThreadsStoringAtTheSameTimeGetTheirOwnNames)
{
    EventCache cache(m_params);
    constexpr int Threads = 2;
    std::mutex mutex;
    std::condition_variable allThere;
    int started = 0;
    int stored = 0;
    QStringList tids;
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&] {
            // Both threads are alive together, so their ids cannot coincide.
            std::unique_lock<std::mutex> hold(mutex);
            tids << ThreadId();
            ++started;
            allThere.notify_all();
            // Waits with a condition, so a wake-up that comes early or for another reason does not
            // let a thread pass before both have started.
            allThere.wait(hold, [&] { return started == Threads; });
            // Store runs without the mutex; holding it would put the two calls one after the other
            // and test nothing.
            hold.unlock();
            cache.Store(MakeEvent(QStringLiteral("E"), Stamp));
            hold.lock();
            ++stored;
            allThere.notify_all();
            // Keeps the thread alive until the other has stored too. A thread that ended early
            // would free its id, and the kernel could give the same one to the other.
            allThere.wait(hold, [&] { return stored == Threads; });
        });
    }
    for (auto& thread : threads)
        thread.join();

    ASSERT_NE(tids[0], tids[1]);
    QStringList expected{Name(Stamp, tids[0]), Name(Stamp, tids[1])};
    expected.sort();
    EXPECT_EQ(EntryNames(Folder()), expected);
}

// The cache names documents through the descriptors it opened; a child made by fork has the
// same numbers for files of its own, so what it stores must be its own file, whatever its
// parent holds open under that number by then.
TEST_F(EventCacheTest, ForkedChildStoresItsOwnDocument)
{
    EventCache cache(m_params);
    // Stored before the fork, so that whatever the cache opens for its first document is already
    // open when the child gets its copy.
    ASSERT_TRUE(cache.Store(MakeEvent(QStringLiteral("Parent"), Stamp)));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const QByteArray decoy = m_temp.filePath(QStringLiteral("decoy")).toLocal8Bit();
    // The child inherits the cache object and the pipe. It waits on the pipe, so the order is
    // fixed: fork, decoy opened by the parent, then the child's Store.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char ready = 0;
        const bool told = ::read(go[0], &ready, 1) == 1;
        // _exit skips destructors and exit handlers, so the child does not remove the shared
        // temporary folder or print a second test report. The result travels back as the exit
        // status.
        _exit(told && cache.Store(MakeEvent(QStringLiteral("Child"), Stamp + 1)) ? 0 : 1);
    }
    // The lowest free number here is the one the child's next file gets there.
    const int held = ::open(decoy.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, "decoy", 5), 5);
    // Sent after the decoy is open and filled. Sent earlier, the child could store before the
    // parent holds a file under that number.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(held);
    ::close(go[0]);
    ::close(go[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    QStringList documents;
    for (const QFileInfo& file : cache.CachedFiles())
        documents << QString::fromUtf8(ReadFile(file.filePath()));
    // Sorted by text, which puts Child ahead of Parent although the child's stamp, and so its file
    // name, is the later one.
    documents.sort();
    // A child that named the parent's file through a number would leave its own document missing
    // or with the wrong text, so both the count and the contents are checked.
    ASSERT_EQ(documents.size(), 2);
    EXPECT_TRUE(documents[0].contains(QStringLiteral("\"Child\""))) << documents[0].toStdString();
    EXPECT_TRUE(documents[1].contains(QStringLiteral("\"Parent\""))) << documents[1].toStdString();
}

// The folder gets one entry for each kind the listing has to judge: locked, lock without document,
// wrong ending, hidden, folder, links to a file, a folder and nothing, and plain documents.
TEST_F(EventCacheTest, ListingTakesOnlyUnlockedPlainXmlFiles)
{
    const EventCache cache(m_params);
    QDir folder(Folder());
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("a.xml")), "a"));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("a.xml.lock")), ""));
    // The lock comes before its document, as when a writer is still at work. The guard lives to
    // the end of the test, so owned.xml stays locked for each listing below.
    const LockFileGuard owned = CreateLockFile(InFolder(QStringLiteral("owned.xml")));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("owned.xml")), "o"));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("b.xml.lock")), ""));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("c.txt")), "c"));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("c.xml.bak")), "c"));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral(".hidden.xml")), "h"));
    ASSERT_TRUE(folder.mkdir(QStringLiteral("d.xml")));
    ASSERT_TRUE(folder.mkpath(QStringLiteral("sub")));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("sub/e.xml")), "e"));
    ASSERT_TRUE(QFile::link(InFolder(QStringLiteral("sub")), InFolder(QStringLiteral("dirlink.xml"))));
    ASSERT_TRUE(QFile::link(InFolder(QStringLiteral("gone")), InFolder(QStringLiteral("dangling.xml"))));
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("f.xml")), "f"));
    // The ending is matched without regard to case, so this one belongs in the listing.
    ASSERT_TRUE(WriteFile(InFolder(QStringLiteral("G.XML")), "g"));
    ASSERT_TRUE(QFile::link(InFolder(QStringLiteral("f.xml")), InFolder(QStringLiteral("filelink.xml"))));

    const QStringList unlocked{QStringLiteral("G.XML"), QStringLiteral("f.xml"), QStringLiteral("filelink.xml")};
    EXPECT_EQ(FileNames(cache.CachedFiles()), unlocked);
    EXPECT_EQ(FileNames(CacheFolder::ListDocuments(Folder(), true)), unlocked);
    // Without the lock filter a.xml and owned.xml come back as well. b.xml does not, since a lock
    // alone is no document.
    EXPECT_EQ(FileNames(CacheFolder::ListDocuments(Folder(), false)),
              (QStringList{QStringLiteral("G.XML"), QStringLiteral("a.xml"), QStringLiteral("f.xml"),
                           QStringLiteral("filelink.xml"), QStringLiteral("owned.xml")}));
    // The third argument caps the result: three documents qualify, two are returned, and a cap of
    // 0 gives an empty list rather than an unlimited one.
    EXPECT_EQ(CacheFolder::ListDocuments(Folder(), true, 2).size(), 2);
    EXPECT_TRUE(CacheFolder::ListDocuments(Folder(), true, 0).isEmpty());
    EXPECT_TRUE(CacheFolder::ListDocuments(Folder() + QStringLiteral("/missing"), false).isEmpty());

    for (const QFileInfo& file : cache.CachedFiles())
        EXPECT_EQ(file.filePath(), Folder() + QLatin1Char('/') + file.fileName());
}

TEST_F(EventCacheTest, FullAtOneHundredUnlockedDocuments)
{
    EventCache cache(m_params);
    EXPECT_FALSE(cache.IsFull());
    // Enough locked documents that some of them come before their locks in any listing order.
    for (int i = 0; i < 30; ++i) {
        const QString locked = InFolder(QStringLiteral("locked-%1.xml").arg(i));
        ASSERT_TRUE(WriteFile(locked, "x"));
        ASSERT_TRUE(WriteFile(LockFilePath(locked), ""));
        // A lock with no document must not change the count in either direction.
        ASSERT_TRUE(WriteFile(LockFilePath(InFolder(QStringLiteral("orphan-%1.xml").arg(i))), ""));
    }
    // With these 99 the folder holds 129 documents, 30 of them locked. A count that ignored the
    // locks would already call it full.
    for (int i = 0; i < 99; ++i)
        cache.Store(MakeEvent(QStringLiteral("E"), Stamp + i));
    EXPECT_EQ(cache.CachedFiles().size(), 99);
    EXPECT_FALSE(cache.IsFull());

    // The hundredth unlocked document turns the answer; the 20 after it must not turn it back.
    cache.Store(MakeEvent(QStringLiteral("E"), Stamp + 99));
    EXPECT_TRUE(cache.IsFull());
    for (int i = 0; i < 20; ++i)
        cache.Store(MakeEvent(QStringLiteral("E"), Stamp + 100 + i));
    EXPECT_TRUE(cache.IsFull());
    EXPECT_EQ(cache.CachedFiles().size(), 120);
    // There are 120 to find, but the cap ends the list at FullCount.
    EXPECT_EQ(CacheFolder::ListDocuments(Folder(), true, EventCache::FullCount).size(), EventCache::FullCount);
}

// Between readings of the folder the count is kept by its changes; whatever the change, and
// whoever makes it, the very next answer must be what a fresh count says.
TEST_F(EventCacheTest, FullnessFollowsEveryChangeByOthers)
{
    EventCache cache(m_params);
    // Starting at 99 puts the count one below the limit, so a single document more or less shows
    // in the answer.
    for (int i = 0; i < 99; ++i)
        cache.Store(MakeEvent(QStringLiteral("E"), Stamp + i));
    EXPECT_FALSE(cache.IsFull());
    const QString outside = m_temp.filePath(QStringLiteral("moved.xml"));
    // These three are documents stored by the loop above, found again through their stamps: the
    // steps lock, delete and rename them.
    const QString first = InFolder(Name(Stamp, ThreadId()));
    const QString second = InFolder(Name(Stamp + 1, ThreadId()));
    const QString third = InFolder(Name(Stamp + 2, ThreadId()));
    const QString target = m_temp.filePath(QStringLiteral("target"));
    // Writes pattern numbers 0 to count - 1 and stops at the first failure, which then fails the
    // step. A count of 0 does nothing and succeeds.
    const auto makeMany = [&](const QString& pattern, int count) {
        for (int i = 0; i < count; ++i) {
            if (!WriteFile(InFolder(pattern.arg(i)), "x"))
                return false;
        }
        return true;
    };
    const auto removeMany = [&](const QString& pattern, int count) {
        for (int i = 0; i < count; ++i) {
            if (!QFile::remove(InFolder(pattern.arg(i))))
                return false;
        }
        return true;
    };
    // Far from the other stamps used here and counted up across steps, so these documents neither
    // meet the earlier ones nor need a counter.
    qint64 ownStamp = Stamp + 10000;
    const auto storeMany = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (!cache.Store(MakeEvent(QStringLiteral("E"), ownStamp++)))
                return false;
        }
        return true;
    };
    // Lists without the lock filter, so locked documents would go too. Entries that are no
    // documents, such as locks, stay.
    const auto removeAll = [&] {
        for (const QFileInfo& file : CacheFolder::ListDocuments(Folder(), false)) {
            if (!QFile::remove(file.filePath()))
                return false;
        }
        return true;
    };
    // Enough entries to overflow the watch's queue, where that costs little; elsewhere the
    // step still adds its document.
    const int queued = QString::fromLatin1(ReadFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events")).trimmed()).toInt();
    // A limit of 16384 gives 16385 files, one more than the queue holds. A limit above 65536, or
    // one that cannot be read and so comes out as 0, gives none.
    const int queueOverflow = queued > 0 && queued <= 65536 ? queued + 1 : 0;
    // The steps build on one another, so their order matters. From 99 the count goes to 100 with
    // other.xml, 99 while first is locked, 100 when unlocked, 99 once it is deleted. Moving in.xml
    // in and out gives 100 and 99, and our own document makes 100 again. A folder adds nothing; a
    // folder serving as a lock takes one away. Near the end 1 + 100 makes 101, so removing
    // back-0.xml leaves the cache full at 100 and back-1.xml makes it 99.
    const struct
    {
        const char* change;
        std::function<bool()> make;
        // The answer after this step with the earlier ones still in effect, not the effect of the
        // step by itself.
        bool full;
    } steps[] = {
        {"a document of another writer", [&] { return WriteFile(InFolder(QStringLiteral("other.xml")), "x"); }, true},
        {"a lock taken", [&] { return WriteFile(LockFilePath(first), ""); }, false},
        {"the lock released", [&] { return QFile::remove(LockFilePath(first)); }, true},
        {"a document delivered", [&] { return QFile::remove(first); }, false},
        {"a document moved in", [&] { return WriteFile(outside, "x") && QFile::rename(outside, InFolder(QStringLiteral("in.xml"))); }, true},
        {"a document moved out", [&] { return QFile::rename(InFolder(QStringLiteral("in.xml")), outside); }, false},
        {"one of our own", [&] { cache.Store(MakeEvent(QStringLiteral("E"), Stamp + 500)); return true; }, true},
        {"a folder named like a document", [&] { return QDir(Folder()).mkdir(QStringLiteral("dir.xml")); }, true},
        {"a lock that is a folder", [&] { return QDir().mkdir(LockFilePath(second)); }, false},
        {"a pipe named like a document", [&] { return ::mkfifo(QFile::encodeName(InFolder(QStringLiteral("pipe.xml"))).constData(), 0600) == 0; }, false},
        {"a lock for a document not there yet", [&] { return WriteFile(LockFilePath(InFolder(QStringLiteral("later.xml"))), ""); }, false},
        {"then that document", [&] { return WriteFile(InFolder(QStringLiteral("later.xml")), "x"); }, false},
        {"the folder lock removed", [&] { return QDir().rmdir(LockFilePath(second)); }, true},
        {"a document renamed over another", [&] { return ::rename(QFile::encodeName(second).constData(), QFile::encodeName(third).constData()) == 0; }, false},
        {"a dangling link named like a document", [&] { return QFile::link(target, InFolder(QStringLiteral("link.xml"))); }, false},
        {"the link's target made, outside the folder", [&] { return WriteFile(target, "x"); }, true},
        {"the link's target removed", [&] { return QFile::remove(target); }, false},
        {"the link removed", [&] { return QFile::remove(InFolder(QStringLiteral("link.xml"))); }, false},
        {"many documents of another writer at once", [&] { return makeMany(QStringLiteral("many-%1.xml"), 1000); }, true},
        {"all of them delivered at once", [&] { return removeMany(QStringLiteral("many-%1.xml"), 1000); }, false},
        {"more documents of another writer than are followed by name", [&] { return makeMany(QStringLiteral("more-%1.xml"), 5000); }, true},
        {"all of those delivered", [&] { return removeMany(QStringLiteral("more-%1.xml"), 5000); }, false},
        {"a document among more changes than the watch can queue", [&] { return makeMany(QStringLiteral("junk-%1"), queueOverflow) && WriteFile(InFolder(QStringLiteral("lost.xml")), "x"); }, true},
        {"the folder emptied and made anew", [&] { return QDir(Folder()).removeRecursively() && QDir().mkpath(Folder()); }, false},
        {"a hundred documents of another writer in the new folder", [&] { return makeMany(QStringLiteral("new-%1.xml"), 100); }, true},
        {"all of them delivered", [&] { return removeMany(QStringLiteral("new-%1.xml"), 100); }, false},
        // More than the watch keeps announced: it stops watching until the next count.
        {"more of our own at once than are announced", [&] { return storeMany(300); }, true},
        {"all of them delivered while the folder is not watched", [&] { return removeAll(); }, false},
        {"one of our own once watched again", [&] { return storeMany(1); }, false},
        {"a hundred documents of another writer after that", [&] { return makeMany(QStringLiteral("back-%1.xml"), 100); }, true},
        {"and one of them delivered", [&] { return QFile::remove(InFolder(QStringLiteral("back-0.xml"))); }, true},
        {"and another", [&] { return QFile::remove(InFolder(QStringLiteral("back-1.xml"))); }, false},
    };
    for (const auto& step : steps) {
        // Stops the test when a change could not be made, since the later steps would start from
        // the wrong count.
        ASSERT_TRUE(step.make()) << step.change;
        // Asked straight after the change, with no pause for the watch to catch up. The next line
        // asks again and compares with a fresh listing, which also catches a wrong number in the
        // table.
        EXPECT_EQ(cache.IsFull(), step.full) << step.change;
        EXPECT_EQ(cache.IsFull(), cache.CachedFiles().size() >= EventCache::FullCount) << step.change;
    }
    // The last step left 99, so these bring the folder well past the limit through the cache's own
    // Store.
    for (int i = 0; i < EventCache::FullCount; ++i)
        cache.Store(MakeEvent(QStringLiteral("E"), Stamp + 1000 + i));
    EXPECT_TRUE(cache.IsFull()) << "the new folder is watched as the old one was";
}

// A stored document is complete the moment it is there, and takes no lock file on its way.
TEST_F(EventCacheTest, DocumentAppearsCompleteWithoutALock)
{
    EventCache cache(m_params);
    const auto event = MakeEvent(QStringLiteral("E"), Stamp);
    // 1 << 20 is 1048576 characters, large enough that a document still being written would show
    // as a short file.
    event->SetParameter(QStringLiteral("big"), QString(1 << 20, QLatin1Char('b')));
    cache.Store(event);
    // One entry in the folder means that neither a lock nor a helper file was left beside the
    // document.
    EXPECT_EQ(EntryNames(Folder()), QStringList{Name(Stamp, ThreadId())});
    EXPECT_EQ(ReadFile(InFolder(Name(Stamp, ThreadId()))), event->ToXml().toUtf8());
}

TEST_F(EventCacheTest, DumpFileCollectsEveryDocumentBackToBack)
{
    EventCache cache(m_params);
    // Neither not nor not/yet exists, so the folders on the way have to be made before the first
    // copy can be written.
    const QString dump = m_temp.filePath(QStringLiteral("not/yet/dump.xml"));
    cache.SetDumpFilePath(dump);

    const auto first = MakeEvent(QStringLiteral("Grüße"), Stamp);
    // Markup characters and letters outside ASCII: the dump must hold the escaped text as UTF-8
    // bytes, just as ToXml gives it.
    first->SetParameter(QStringLiteral("note"), QStringLiteral("size < 5 & \"big\" 日本"));
    const auto second = MakeEvent(QStringLiteral("B"), Stamp);
    second->SetParameter(QStringLiteral("n"), QStringLiteral("42"));
    const QByteArray firstText = first->ToXml().toUtf8();
    const QByteArray secondText = second->ToXml().toUtf8();

    cache.Store(first);
    EXPECT_EQ(ReadFile(dump), firstText);
    cache.Store(second);
    // The second document follows the first with no separator or line break, and the first is
    // still there: the file is appended to, not rewritten.
    EXPECT_EQ(ReadFile(dump), firstText + secondText);
    EXPECT_EQ(EntryNames(QFileInfo(dump).absolutePath()), QStringList{QStringLiteral("dump.xml")});

    const QString tid = ThreadId();
    EXPECT_EQ(ReadFile(InFolder(Name(Stamp, tid))), firstText);
    // Both events share stamp and thread, so the second one's cache copy carries counter 1.
    EXPECT_EQ(ReadFile(InFolder(Name(Stamp, tid, 1))), secondText);
}

TEST_F(EventCacheTest, DeletedFolderIsMadeAgainAndTheDumpIsStillWritten)
{
    EventCache cache(m_params);
    const QString dump = m_temp.filePath(QStringLiteral("dump.xml"));
    cache.SetDumpFilePath(dump);
    // Removed after the constructor made it, so it is Store that has to notice and make it again.
    ASSERT_TRUE(QDir(Folder()).removeRecursively());

    const auto event = MakeEvent(QStringLiteral("E"), Stamp);
    EXPECT_TRUE(cache.Store(event));
    EXPECT_EQ(EntryNames(Folder()), QStringList{Name(Stamp, ThreadId())});
    EXPECT_EQ(ReadFile(InFolder(Name(Stamp, ThreadId()))), event->ToXml().toUtf8());
    EXPECT_EQ(ReadFile(dump), event->ToXml().toUtf8());
    EXPECT_EQ(cache.CachedFiles().size(), 1);

    // MakeFileName alone does not make the folder again: it finds no usable folder.
    ASSERT_TRUE(QDir(Folder()).removeRecursively());
    LockFileGuard lock;
    EXPECT_TRUE(cache.MakeFileName(QString::number(Stamp), lock).isEmpty());
    EXPECT_FALSE(lock.IsLocked());
}

TEST_F(EventCacheTest, UnusableCacheFolderLosesOnlyTheCacheCopy)
{
    // A regular file where the product's folder should be: the folder cannot be made.
    ASSERT_TRUE(QDir().mkpath(m_root));
    ASSERT_TRUE(WriteFile(m_keyFolder, "in the way"));
    EventCache cache(m_params);
    const QString dump = m_temp.filePath(QStringLiteral("dump.xml"));
    cache.SetDumpFilePath(dump);
    // Taken with the blocking file in place. The dump lies outside this root, so an equal snapshot
    // afterwards means that the failed Store left nothing behind here.
    const QStringList before = Snapshot(m_root);

    const auto event = MakeEvent(QStringLiteral("E"), Stamp);
    EXPECT_FALSE(cache.Store(event));
    EXPECT_EQ(Snapshot(m_root), before);
    EXPECT_EQ(ReadFile(dump), event->ToXml().toUtf8());
    // A folder that cannot be used holds no documents, so the answer is not full rather than an
    // error.
    EXPECT_FALSE(cache.IsFull());
    // The fixture's removeRecursively clears folders and would leave this regular file, which
    // would then block the next run.
    ASSERT_TRUE(QFile::remove(m_keyFolder));
}

TEST_F(EventCacheTest, UnusableDumpPathLosesOnlyTheDumpCopy)
{
    ASSERT_TRUE(WriteFile(m_temp.filePath(QStringLiteral("file")), "in the way"));
    ASSERT_TRUE(QDir(m_temp.path()).mkdir(QStringLiteral("folder")));
    const QString cases[] = {
        m_temp.filePath(QStringLiteral("file/dump.xml")),       // a file in the way of the folder
        m_temp.filePath(QStringLiteral("file/deeper/dump.xml")),
        m_temp.filePath(QStringLiteral("folder")),              // the dump path is a folder
        QStringLiteral("/proc/norvex-missing/dump.xml"),       // folder cannot be created
        QStringLiteral("/proc/self/dump.xml"),                 // folder takes no new files
    };
    EventCache cache(m_params);
    const QStringList before = Snapshot(m_temp.path());
    int stored = 0;
    for (const QString& dump : cases) {
        cache.SetDumpFilePath(dump);
        QString dumpError;
        // The return value speaks for the cache copy alone and stays true; the failed dump shows
        // in dumpError, which must name the path.
        EXPECT_TRUE(cache.Store(MakeEvent(QStringLiteral("E"), Stamp), nullptr, &dumpError));
        EXPECT_TRUE(dumpError.contains(dump)) << dumpError.toStdString();
        ++stored;
        // The five events share one stamp, so the count grows by one for each case just because
        // the counter gives them different names.
        EXPECT_EQ(cache.CachedFiles().size(), stored) << dump.toStdString();
        EXPECT_EQ(Snapshot(m_temp.path()), before) << dump.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dump + QStringLiteral(".lock"))) << dump.toStdString();
    }
}

// Four threads write large documents while this one keeps listing and parsing. Whatever the
// listing calls unlocked must already be whole when it is first seen.
TEST_F(EventCacheTest, IncompleteDocumentIsNeverListedAsUnlocked)
{
    EventCache cache(m_params);
    // Large enough that writing one document is not a single step for a reader.
    const QString bulk(1024 * 1024, QLatin1Char('x'));
    constexpr int Writers = 4;
    constexpr int EventsPerWriter = 25;

    std::atomic<int> writersLeft{Writers};
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
        // The number is captured by value, since the loop changes it while the threads run; the
        // rest is shared by reference and outlives them up to the joins.
        writers.emplace_back([&, w] {
            for (int i = 0; i < EventsPerWriter; ++i) {
                const auto event = MakeEvent(QStringLiteral("W%1").arg(w), Stamp);
                event->SetParameter(QStringLiteral("bulk"), bulk);
                event->SetParameter(QStringLiteral("i"), QString::number(i));
                cache.Store(event);
            }
            // Counted down after the thread's last Store, so 0 means that the documents are in the
            // folder.
            --writersLeft;
        });
    }

    QSet<QString> verified;
    QStringList failures;
    int passes = 0;
    bool last = false;
    while (!last) {
        // Read before listing, not after. When it is 0 the pass that follows sees the full set;
        // read afterwards, documents stored between the listing and the check could be missed.
        last = writersLeft.load() == 0;
        ++passes;
        for (const QFileInfo& file : CacheFolder::ListDocuments(Folder(), true)) {
            // The first look is the one that counts: a document read again later would have had
            // time to become complete.
            if (verified.contains(file.fileName()))
                continue;
            TraceableEvent event(QString{});
            const bool parsed = event.FromXml(QString::fromUtf8(ReadFile(file.filePath())));
            if (!parsed || event.GetParameters().value(QStringLiteral("bulk")) != bulk
                || !event.GetName().startsWith(QLatin1Char('W')))
                failures << file.fileName();
            // Marked even when it failed, so a broken document is reported once and not again in
            // later passes.
            verified.insert(file.fileName());
        }
    }
    for (auto& writer : writers)
        writer.join();

    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char(' ')).toStdString();
    // 4 writers with 25 events make 100. Fewer would mean that two threads had taken the same name
    // and one document was lost.
    EXPECT_EQ(verified.size(), Writers * EventsPerWriter) << "after " << passes << " passes";
    EXPECT_EQ(EntryNames(Folder()).size(), Writers * EventsPerWriter) << "no lock file is left";
}

} // namespace
