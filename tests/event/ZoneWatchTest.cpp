// The zone watch: every kind of change to a zone path of the test's own shows at the next look,
// and a look with nothing changed in between shows none; where the path cannot be watched
// every look says the file may have changed, and a forked child watches on its own. And the
// local time that relies on it: looked at only after a change, and following a zone file
// replaced between two calls.
#include "ZoneScope.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderWatch_p.h"
#include "Tracking/NorvexTracker/Tracker/LocalTimeText_p.h"
#include "Tracking/NorvexTracker/Tracker/ZoneWatch_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Norvex::Tracking::FolderSystem;
using Norvex::Tracking::FolderWatch;
using Norvex::Tracking::LocalTimeText;
using Norvex::Tracking::ZoneWatch;

namespace {

std::string SystemError()
{
    return std::strerror(errno);
}

// The calls below fail the test with the system's reason; each returns whether it worked.
::testing::AssertionResult Write(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ::testing::AssertionFailure() << "open " << path << ": " << SystemError();
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const std::string error = SystemError();
    ::close(fd);
    if (!written)
        return ::testing::AssertionFailure() << "write " << path << ": " << error;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Check(bool done, const char* what, const std::string& path)
{
    if (done)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " " << path << ": " << SystemError();
}

::testing::AssertionResult Link(const std::string& target, const std::string& link)
{
    return Check(::symlink(target.c_str(), link.c_str()) == 0, "symlink", link);
}

::testing::AssertionResult Rename(const std::string& from, const std::string& to)
{
    return Check(::rename(from.c_str(), to.c_str()) == 0, "rename", from + " to " + to);
}

::testing::AssertionResult Remove(const std::string& path)
{
    return Check(::unlink(path.c_str()) == 0, "unlink", path);
}

// As `ln -sf target link` does it: a new link under another name, renamed over the old one.
::testing::AssertionResult Repoint(const std::string& link, const std::string& target)
{
    const std::string fresh = link + ".new";
    if (auto made = Link(target, fresh); !made)
        return made;
    return Rename(fresh, link);
}

// The folders the test's files live in must be on file systems the watch relies on; the
// reason when one is not.
std::string WhyNotWatchable(const QString& folder)
{
    for (QDir at(QFileInfo(folder).canonicalFilePath());; ) {
        const QByteArray path = QFile::encodeName(at.path());
        if (!FolderWatch::ReportsAllChanges(path.constData()))
            return "the watch does not rely on the file system of " + path.toStdString();
        if (at.isRoot())
            return {};
        at.setPath(QFileInfo(at.path()).path());
    }
}

// Where the zone path of a case leads to.
enum class Layout {
    File,    // localtime is a file
    Chain,   // localtime -> (absolute) links/hop -> (relative) ../zones/UTC
    Missing, // no localtime yet; zones/ exists
};

struct Change
{
    const char* what;
    Layout layout;
    std::function<::testing::AssertionResult(const std::string& root)> make;
    bool seen; // whether the watch must report it
};

::testing::AssertionResult Build(const std::string& root, Layout layout)
{
    for (const char* folder : {"/zones", "/links"})
        if (auto made = Check(::mkdir((root + folder).c_str(), 0755) == 0, "mkdir", root + folder); !made)
            return made;
    for (const auto& result : {Write(root + "/zones/UTC", "utc"), Write(root + "/zones/Tokyo", "tokyo")})
        if (!result)
            return result;
    switch (layout) {
    case Layout::File:
        return Write(root + "/localtime", "utc");
    case Layout::Chain:
        if (auto made = Link("../zones/UTC", root + "/links/hop"); !made)
            return made;
        return Link(root + "/links/hop", root + "/localtime");
    case Layout::Missing:
        break;
    }
    return ::testing::AssertionSuccess();
}

const Change Changes[] = {
    {"file rewritten in place", Layout::File, [](const std::string& root) { return Write(root + "/localtime", "tokyo"); },
     true},
    {"file replaced by rename", Layout::File,
     [](const std::string& root) {
         if (auto made = Write(root + "/localtime.new", "tokyo"); !made)
             return made;
         return Rename(root + "/localtime.new", root + "/localtime");
     },
     true},
    {"file's mode changed", Layout::File,
     [](const std::string& root) { return Check(::chmod((root + "/localtime").c_str(), 0600) == 0, "chmod", root); },
     true},
    {"file deleted", Layout::File, [](const std::string& root) { return Remove(root + "/localtime"); }, true},
    {"file created where none was", Layout::Missing,
     [](const std::string& root) { return Write(root + "/localtime", "utc"); }, true},
    {"link created where none was", Layout::Missing,
     [](const std::string& root) { return Link("zones/UTC", root + "/localtime"); }, true},
    {"link re-pointed (a new link renamed over it, as ln -sf)", Layout::Chain,
     [](const std::string& root) { return Repoint(root + "/localtime", root + "/zones/Tokyo"); }, true},
    {"link deleted and made anew", Layout::Chain,
     [](const std::string& root) {
         if (auto removed = Remove(root + "/localtime"); !removed)
             return removed;
         return Link(root + "/zones/Tokyo", root + "/localtime");
     },
     true},
    {"link target file rewritten", Layout::Chain, [](const std::string& root) { return Write(root + "/zones/UTC", "tokyo"); },
     true},
    {"link target replaced by rename", Layout::Chain,
     [](const std::string& root) {
         if (auto made = Write(root + "/zones/UTC.new", "tokyo"); !made)
             return made;
         return Rename(root + "/zones/UTC.new", root + "/zones/UTC");
     },
     true},
    {"link target deleted", Layout::Chain, [](const std::string& root) { return Remove(root + "/zones/UTC"); }, true},
    {"intermediate link in a chain re-pointed", Layout::Chain,
     [](const std::string& root) { return Repoint(root + "/links/hop", "../zones/Tokyo"); }, true},
    {"folder of the target renamed", Layout::Chain,
     [](const std::string& root) { return Rename(root + "/zones", root + "/zones.old"); }, true},
    {"folder of the intermediate link renamed", Layout::Chain,
     [](const std::string& root) { return Rename(root + "/links", root + "/links.old"); }, true},
    {"folder of the target's mode changed", Layout::Chain,
     [](const std::string& root) { return Check(::chmod((root + "/zones").c_str(), 0700) == 0, "chmod", root); },
     true},
    // Nothing the path leads to changes.
    {"nothing", Layout::Chain, [](const std::string&) { return ::testing::AssertionSuccess(); }, false},
    {"the file read", Layout::Chain,
     [](const std::string& root) {
         QFile file(QFile::decodeName((root + "/zones/UTC").c_str()));
         return Check(file.open(QIODevice::ReadOnly) && file.readAll() == "utc", "read", root + "/zones/UTC");
     },
     false},
    {"other entries come and go next to each entry on the way", Layout::Chain,
     [](const std::string& root) {
         for (const char* folder : {"", "/links", "/zones"}) {
             const std::string other = root + folder + "/other";
             for (const auto& result : {Write(other, "x"), Rename(other, other + ".moved"), Remove(other + ".moved"),
                                        Link("UTC", other)})
                 if (!result)
                     return result;
         }
         return ::testing::AssertionSuccess();
     },
     false},
    {"another file of the target's folder rewritten", Layout::Chain,
     [](const std::string& root) { return Write(root + "/zones/Tokyo", "utc"); }, false},
    {"a name that is missing stays missing while others come", Layout::Missing,
     [](const std::string& root) { return Write(root + "/localtime.other", "utc"); }, false},
};

TEST(ZoneWatch, EachKindOfChangeShowsAtTheNextLookAndNothingElseDoes)
{
    for (const Change& change : Changes) {
        SCOPED_TRACE(change.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string root = QFile::encodeName(dir.path()).toStdString();
        ASSERT_TRUE(Build(root, change.layout));
        ZoneWatch watch(root + "/localtime");
        if (!FolderSystem::IsLinux()) {
            // The portable backend: no watch, so every look says to look at the file.
            EXPECT_FALSE(watch.Arm());
            EXPECT_TRUE(watch.MayHaveChanged());
            ASSERT_TRUE(change.make(root));
            EXPECT_TRUE(watch.MayHaveChanged());
            continue;
        }
        if (const std::string why = WhyNotWatchable(dir.path()); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(watch.Arm());
        EXPECT_FALSE(watch.MayHaveChanged()) << "a look with nothing changed";
        EXPECT_FALSE(watch.MayHaveChanged()) << "a second look with nothing changed";
        ASSERT_TRUE(change.make(root));
        EXPECT_EQ(watch.MayHaveChanged(), change.seen);
        if (change.seen) {
            EXPECT_FALSE(watch.IsArmed()) << "a watch that said yes is armed again before it is trusted";
            EXPECT_TRUE(watch.MayHaveChanged());
            // Whatever the path leads to now (a missing name included) is watched anew.
            ASSERT_TRUE(watch.Arm());
        }
        EXPECT_FALSE(watch.MayHaveChanged()) << "a look with nothing changed since arming";
    }
}

// A zone path of the test's own, a chain of links to a zone file, watched.
class WatchedChain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!FolderSystem::IsLinux())
            GTEST_SKIP() << "the portable backend has no watch";
        ASSERT_TRUE(m_dir.isValid());
        if (const std::string why = WhyNotWatchable(m_dir.path()); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(Build(m_root, Layout::Chain));
        ASSERT_TRUE(m_watch.Arm());
    }

    QTemporaryDir m_dir;
    const std::string m_root = QFile::encodeName(m_dir.path()).toStdString();
    ZoneWatch m_watch{m_root + "/localtime"};
};

// After arming anew the watch follows the path as it leads now: a file that came back, a
// link pointing elsewhere.
TEST_F(WatchedChain, ArmedAnewItWatchesWhereThePathLeadsNow)
{
    ASSERT_TRUE(Repoint(m_root + "/localtime", "zones/Tokyo"));
    EXPECT_TRUE(m_watch.MayHaveChanged());
    ASSERT_TRUE(m_watch.Arm());
    // The old target is no longer on the path; the new one is.
    ASSERT_TRUE(Write(m_root + "/zones/UTC", "changed"));
    EXPECT_FALSE(m_watch.MayHaveChanged());
    ASSERT_TRUE(Write(m_root + "/zones/Tokyo", "changed"));
    EXPECT_TRUE(m_watch.MayHaveChanged());
    // Deleted, then made again.
    ASSERT_TRUE(m_watch.Arm());
    ASSERT_TRUE(Remove(m_root + "/zones/Tokyo"));
    EXPECT_TRUE(m_watch.MayHaveChanged());
    ASSERT_TRUE(m_watch.Arm());
    EXPECT_FALSE(m_watch.MayHaveChanged());
    ASSERT_TRUE(Write(m_root + "/zones/Tokyo", "back"));
    EXPECT_TRUE(m_watch.MayHaveChanged());
}

TEST(ZoneWatch, WhereThePathCannotBeWatchedEveryLookSaysItMayHaveChanged)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    if (FolderSystem::IsLinux())
        if (const std::string why = WhyNotWatchable(dir.path()); !why.empty())
            GTEST_SKIP() << why;
    const std::string root = QFile::encodeName(dir.path()).toStdString();
    ASSERT_TRUE(Write(root + "/zone", "utc"));
    ASSERT_TRUE(Link("loop.b", root + "/loop.a"));
    ASSERT_TRUE(Link("loop.a", root + "/loop.b"));
    // Chains of links to the zone file, one as long as the kernel follows and one longer.
    std::string longest = root + "/zone";
    for (int i = 0; i <= ZoneWatch::MaxLinks; ++i) {
        const std::string link = root + "/hop" + std::to_string(i);
        ASSERT_TRUE(Link(longest, link));
        longest = link;
    }
    const std::string longEnough = root + "/hop" + std::to_string(ZoneWatch::MaxLinks - 1);

    for (const std::string& path : {std::string("zone"), std::string(), root, root + "/loop.a", longest}) {
        SCOPED_TRACE(path);
        ZoneWatch watch(path);
        EXPECT_TRUE(watch.MayHaveChanged()) << "never armed";
        EXPECT_FALSE(watch.Arm());
        EXPECT_FALSE(watch.IsArmed());
        EXPECT_TRUE(watch.MayHaveChanged());
        EXPECT_TRUE(watch.MayHaveChanged());
    }
    // The bound on links is the kernel's: what stat(2) still follows is watched.
    struct stat info;
    EXPECT_EQ(::stat(longest.c_str(), &info), -1);
    EXPECT_EQ(errno, ELOOP);
    ASSERT_EQ(::stat(longEnough.c_str(), &info), 0) << SystemError();
    ZoneWatch watch(longEnough);
    EXPECT_EQ(watch.Arm(), FolderSystem::IsLinux());
    EXPECT_EQ(watch.MayHaveChanged(), !FolderSystem::IsLinux());
}

// A child made by fork shares the parent's inotify descriptor: it must not read it (the
// parent would miss what it took), and watches on its own.
TEST_F(WatchedChain, AForkedChildWatchesOnItsOwnAndTakesNothingFromItsParent)
{
    ASSERT_FALSE(m_watch.MayHaveChanged());

    const pid_t child = ::fork();
    ASSERT_NE(child, -1) << SystemError();
    if (child == 0) {
        // Each step that goes wrong sets a bit of the exit code.
        int wrong = 0;
        if (!m_watch.MayHaveChanged())
            wrong |= 1; // the parent's watch trusted here
        if (!m_watch.Arm() || m_watch.MayHaveChanged())
            wrong |= 2;
        if (!Write(m_root + "/zones/UTC", "tokyo") || !m_watch.MayHaveChanged())
            wrong |= 4;
        ::_exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << SystemError();
    ASSERT_TRUE(WIFEXITED(status));
    const int wrong = WEXITSTATUS(status);
    EXPECT_FALSE(wrong & 1) << "the child trusted the watch its parent armed";
    EXPECT_FALSE(wrong & 2) << "the child could not watch on its own";
    EXPECT_FALSE(wrong & 4) << "the child's own watch missed its change";
    EXPECT_TRUE(m_watch.MayHaveChanged()) << "the parent missed the child's change";
    ASSERT_TRUE(m_watch.Arm());
    EXPECT_FALSE(m_watch.MayHaveChanged());
}

const qint64 July2024 = QDateTime(QDate(2024, 7, 1), QTime(12, 0, 30), Qt::UTC).toMSecsSinceEpoch() + 123;

// Without TZ the zone file is looked at (stat) once, then again only after something happened
// on its path; with TZ set, not at all. The C library reads /etc/localtime whatever the path,
// so the texts are the system's own local time throughout.
TEST(LocalTimeText, LooksAtTheZoneFileOnlyAfterSomethingHappenedOnItsPath)
{
    const ZoneScope system(nullptr);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string zone = QFile::encodeName(dir.path()).toStdString() + "/localtime";
    ASSERT_TRUE(Write(zone, "zone one"));
    const bool watched = FolderSystem::IsLinux() && WhyNotWatchable(dir.path()).empty();
    LocalTimeText text(zone.c_str());
    qint64 at = July2024;
    quint64 calls = 0; // without TZ
    quint64 changes = 0;
    const auto track = [&](int events) {
        for (int i = 0; i < events; ++i, at += 250) {
            ASSERT_EQ(text.IsoText(at), ZoneScope::QtText(at));
            if (!std::getenv("TZ"))
                ++calls;
        }
    };
    const auto looksAsExpected = [&](const char* after) {
        EXPECT_EQ(text.ZoneFileLooksForTesting(), watched ? changes + 1 : calls) << after;
    };

    track(100);
    looksAsExpected("the first events");
    ASSERT_TRUE(Write(zone + ".new", "zone two"));
    ASSERT_TRUE(Rename(zone + ".new", zone));
    ++changes;
    track(100);
    looksAsExpected("a file renamed over it");
    ASSERT_TRUE(Remove(zone));
    ++changes;
    track(10);
    looksAsExpected("the file deleted");
    ASSERT_TRUE(Write(zone, "zone three"));
    ++changes;
    track(10);
    looksAsExpected("the file made again");
    {
        const ZoneScope utc("UTC0");
        ASSERT_TRUE(Write(zone, "zone four"));
        track(10);
        looksAsExpected("a change while TZ is set");
    }
    ++changes; // seen once TZ is unset again
    track(10);
    looksAsExpected("TZ unset again");
}

// Runs `body` in a child process whose /etc is the folder `etc`, in a mount namespace of its
// own: the C library reads no other zone file than /etc/localtime when TZ is not set. The
// body gives what went wrong, nothing when all went well; `skip` says why the system gives no
// such namespace.
std::string WithEtc(const std::string& etc, const std::function<std::string()>& body, std::string& skip)
{
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return "pipe: " + SystemError();
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    if (child < 0)
        return "fork: " + SystemError();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const auto writeProc = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            return written || (fd < 0 && errno == ENOENT);
        };
        std::string report = "S";
        // A user namespace where one can be made: no mount in it ever reaches the parent's.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            if (!writeProc("/proc/self/setgroups", "deny") || !writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
                || !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                report += "cannot map the user into a user namespace: " + SystemError();
        } else if (::unshare(CLONE_NEWNS) != 0) {
            report += "no mount namespace of its own: unshare: " + SystemError();
        }
        // Only with nothing propagating back is /etc covered.
        if (report.size() == 1 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report += "cannot make the mounts private: " + SystemError();
        if (report.size() == 1 && ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            report += "cannot mount a folder over /etc: " + SystemError();
        if (report.size() == 1) {
            const std::string wrong = body();
            report = (wrong.empty() ? "P" : "F") + wrong;
        }
        const bool sent = ::write(pipeEnds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        report.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty())
        return "the child process ended badly (status " + std::to_string(status) + ")";
    if (report[0] == 'S')
        skip = report.substr(1);
    return report[0] == 'P' || report[0] == 'S' ? std::string() : report.substr(1);
}

// The system's way of changing the zone, with real zone files: /etc/localtime re-pointed to
// another zone, and a zone file renamed over it. Each change shows at the very next call, for
// the very second asked before.
TEST(LocalTimeText, FollowsAZoneFileReplacedBetweenTwoCalls)
{
    QTemporaryDir etc;
    ASSERT_TRUE(etc.isValid());
    const std::string folder = QFile::encodeName(etc.path()).toStdString();
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        const QString from = QStringLiteral("/usr/share/zoneinfo/") + QLatin1String(zone);
        if (!QFileInfo::exists(from))
            GTEST_SKIP() << "no " << from.toStdString() << " to copy: the test needs the zone database (tzdata)";
        ASSERT_TRUE(QFile::copy(from, etc.filePath(QFileInfo(from).fileName())));
    }
    ASSERT_TRUE(Link("UTC", folder + "/localtime"));
    const bool watched = FolderSystem::IsLinux() && WhyNotWatchable(etc.path()).empty();

    std::string skip;
    const std::string wrong = WithEtc(folder, [&]() {
        std::string wrong;
        ZoneScope::Set(nullptr);
        LocalTimeText text; // the real /etc/localtime: the test's folder in this process
        int calls = 0;
        const auto expect = [&](const char* when, qint64 at, const char* wanted) {
            const QString got = text.IsoText(at);
            ++calls;
            if (got != QLatin1String(wanted) || ZoneScope::QtText(at) != QLatin1String(wanted))
                wrong += std::string(when) + ": " + got.toStdString() + " (Qt " + ZoneScope::QtText(at).toStdString() + "), not "
                    + wanted + "\n";
        };
        expect("in UTC", July2024, "2024-07-01T12:00:30");
        expect("in UTC still", July2024 + 500, "2024-07-01T12:00:30");
        if (!Repoint("/etc/localtime", "Tokyo"))
            return "cannot re-point /etc/localtime: " + SystemError();
        expect("right after /etc/localtime went to Asia/Tokyo", July2024, "2024-07-01T21:00:30");
        expect("in Asia/Tokyo still", July2024 + 1000, "2024-07-01T21:00:31");
        QFile utc(QStringLiteral("/etc/UTC"));
        if (!utc.open(QIODevice::ReadOnly) || !Write("/etc/localtime.new", utc.readAll().toStdString())
            || !Rename("/etc/localtime.new", "/etc/localtime"))
            return "cannot rename a copy of UTC over /etc/localtime: " + SystemError();
        expect("right after a UTC file was renamed over /etc/localtime", July2024 + 1000, "2024-07-01T12:00:31");
        expect("in UTC again still", July2024 + 2000, "2024-07-01T12:00:32");
        // One look at the file for each zone, when watched.
        const quint64 looks = text.ZoneFileLooksForTesting();
        if (looks != (watched ? 3u : quint64(calls)))
            wrong += "looked at the zone file " + std::to_string(looks) + " times in " + std::to_string(calls)
                + " calls\n";
        return wrong;
    }, skip);
    EXPECT_EQ(wrong, "");
    if (!skip.empty())
        GTEST_SKIP() << "a private /etc is needed, since the C library reads only /etc/localtime: " << skip;
}

} // namespace
