/*
 * Checks the running count of unlocked documents against exact numbers while files are created,
 * locked, linked, renamed and removed around it. One FolderWatch and one FolderCensus live through
 * the whole table, so a miscount in one step carries into the next. A fresh listing after each
 * step confirms the expected number.
 */
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/CacheFolder_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderCensus_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderWatch_p.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace Norvex::Tracking;
using CacheTest::WriteFile;

namespace {

constexpr int Wanted = 100;

class FolderCensusTest : public CacheTest::ProductFolderTest
{
protected:
    // Both folders must be there before a test starts: one to be watched and counted, the other to
    // take and supply files by rename.
    void SetUp() override
    {
        ProductFolderTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(Folder()));
        ASSERT_TRUE(QDir().mkpath(Outside(QString())));
    }

    // Beside the folder, on its file system, so that a rename moves in or out.
    QString Outside(const QString& name) const { return m_keyFolder + QStringLiteral("/elsewhere/") + name; }
    static QString Doc(int i) { return QStringLiteral("doc-%1.xml").arg(i); }
    QString Lock(int i) const { return InFolder(Doc(i) + QStringLiteral(".lock")); }
    // The system's rename replaces an existing target, which QFile::rename refuses to do; several
    // steps depend on that.
    bool Rename(const QString& from, const QString& to) const
    {
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    }
};

// Below `wanted` the census knows the folder by name; every change, whoever makes it, must
// leave exactly the count a fresh listing gives, not only the same side of `wanted`.
TEST_F(FolderCensusTest, CountFollowsEveryChangeExactly)
{
    for (int i = 0; i < 98; ++i)
        ASSERT_TRUE(WriteFile(InFolder(Doc(i)), "x"));
    FolderWatch watch(Folder());
    FolderCensus census(Folder(), Wanted);
    // The first count has to take in the 98 documents written before the watch was made; the later
    // ones follow from changes.
    ASSERT_EQ(census.Count(watch), 98);

    // Each number builds on the step before. Locking doc-5 and renaming doc-6 over it costs two,
    // 97 to 95: doc-5 stays locked and the name doc-6 is gone. Renaming the locked doc-3 over
    // doc-4 costs nothing, as doc-4 still has a document and no lock.
    const struct
    {
        const char* change;
        std::function<bool()> make;
        int count;
    } steps[] = {
        {"a document of another writer", [&] { return WriteFile(InFolder(QStringLiteral("other.xml")), "x"); }, 99},
        {"one of our own, announced", [&] { watch.Expect("own.xml"); return WriteFile(InFolder(QStringLiteral("own.xml")), "x"); }, 100},
        {"a sender locks a document", [&] { return WriteFile(Lock(0), ""); }, 99},
        {"deletes it", [&] { return QFile::remove(InFolder(Doc(0))); }, 99},
        {"and unlocks it", [&] { return QFile::remove(Lock(0)); }, 99},
        {"a locked document moved out", [&] { return WriteFile(Lock(1), "") && Rename(InFolder(Doc(1)), Outside(Doc(1))); }, 98},
        {"its lock moved out after it", [&] { return Rename(Lock(1), Outside(Doc(1) + QStringLiteral(".lock"))); }, 98},
        {"a lock moved in", [&] { return Rename(Outside(Doc(1) + QStringLiteral(".lock")), Lock(2)); }, 97},
        {"a lock renamed to another document's", [&] { return Rename(Lock(2), Lock(3)); }, 97},
        {"a locked document renamed over an unlocked one", [&] { return Rename(InFolder(Doc(3)), InFolder(Doc(4))); }, 97},
        {"an unlocked document renamed over a locked one", [&] { return WriteFile(Lock(5), "") && Rename(InFolder(Doc(6)), InFolder(Doc(5))); }, 95},
        {"a document replaced by a pipe", [&] { return ::mkfifo(QFile::encodeName(Outside(QStringLiteral("pipe"))).constData(), 0600) == 0 && Rename(Outside(QStringLiteral("pipe")), InFolder(Doc(7))); }, 94},
        {"the pipe replaced by a document", [&] { return WriteFile(Outside(Doc(7)), "x") && Rename(Outside(Doc(7)), InFolder(Doc(7))); }, 95},
        {"a hard link to a document", [&] { return ::link(QFile::encodeName(InFolder(Doc(8))).constData(), QFile::encodeName(InFolder(QStringLiteral("hard.xml"))).constData()) == 0; }, 96},
        {"a document renamed to no document's name", [&] { return Rename(InFolder(Doc(9)), InFolder(QStringLiteral("doc-9.txt"))); }, 95},
        {"and back", [&] { return Rename(InFolder(QStringLiteral("doc-9.txt")), InFolder(Doc(9))); }, 96},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.make()) << step.change;
        // The census is asked first, so its answer comes from the change itself; the listing then
        // checks the number in the table.
        EXPECT_EQ(census.Count(watch), step.count) << step.change;
        EXPECT_EQ(CacheFolder::ListDocuments(Folder(), true).size(), step.count) << step.change;
    }
}

} // namespace
