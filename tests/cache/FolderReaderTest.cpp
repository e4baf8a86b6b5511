/*
 * Fills a temporary folder with regular files, links and a subfolder, then lists it through one
 * FolderReader and compares the reported kinds with a fixed map. The same reader then answers lock
 * and time queries by plain name, after its listing has run to the end. A second reader, on a
 * folder that does not exist, shows that a failed open yields no entries.
 */
#include "CacheTestSupport.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderReader_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>

using Norvex::Tracking::FolderReader;
using CacheTest::WriteFile;

namespace {

// Whichever backend the build chose, a folder reads alike: the kinds that decide what is a
// document, and a lock that is only a link, even a dangling one, still counts.
TEST(FolderReader, TellsDocumentsAndLocksAlikeOnEitherBackend)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path();
    ASSERT_TRUE(WriteFile(folder + QStringLiteral("/a.xml"), "<a/>"));
    ASSERT_TRUE(WriteFile(folder + QStringLiteral("/c.xml"), "<c/>"));
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/a.xml"), folder + QStringLiteral("/link.xml")));
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/gone"), folder + QStringLiteral("/dangling.xml")));
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/gone"), folder + QStringLiteral("/c.xml.lock")));
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("dir.xml")));

    FolderReader reader(folder);
    ASSERT_TRUE(reader.IsOpen());
    std::map<std::string, FolderReader::Kind> kinds;
    std::string_view name;
    // The name is copied into a std::string because a string_view owns no characters.
    while (reader.Next(name))
        kinds[std::string(name)] = reader.CurrentKind();
    const std::map<std::string, FolderReader::Kind> expected{
        {"a.xml", FolderReader::Kind::Regular},
        {"c.xml", FolderReader::Kind::Regular},
        {"link.xml", FolderReader::Kind::LinkToRegular},
        {"dangling.xml", FolderReader::Kind::Other},
        {"c.xml.lock", FolderReader::Kind::Other},
        {"dir.xml", FolderReader::Kind::Other},
    };
    // Comparing whole maps also fails on an extra entry, such as "." or "..".
    EXPECT_EQ(kinds, expected);

    EXPECT_TRUE(reader.HasLockFile("c.xml"));
    EXPECT_FALSE(reader.HasLockFile("a.xml"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Nanoseconds divided by 1000000 give milliseconds, so the file just written may differ from
    // the clock by up to a minute.
    EXPECT_NEAR(static_cast<double>(reader.StoredNs("a.xml") / 1000000), static_cast<double>(now), 60000.0);
    EXPECT_EQ(reader.StoredNs("missing.xml"), 0);

    FolderReader missing(folder + QStringLiteral("/missing"));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_FALSE(missing.Next(name));
}

} // namespace
