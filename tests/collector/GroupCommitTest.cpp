/*
 * Tests how GroupCommit gathers packages stored from several threads into shared writes to an
 * EventStore. A Store call blocks its thread until its package is written, so the tests run each
 * call through StoreLater and watch its future. An Arrival announces a package that is still on
 * its way, and a write holds back for it until it is stored or the Arrival is destroyed. The
 * longest wait is set to an hour, so a write that ends within the deadline was released by the
 * logic and not by the clock.
 */
#include "collector/EventStore.h"
#include "collector/GroupCommit.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

using namespace Norvex::Collector;

namespace {

// Far longer than any test runs: a write that waited for it would never end in time.
constexpr std::chrono::hours Forever{1};
// Long enough for a slow machine, yet far below the hour above, so the two cannot be confused.
constexpr std::chrono::seconds Deadline{60};

Package OneEvent(const char* name)
{
    Package package;
    package.tracker = QStringLiteral("1.0.0.0");
    package.events.push_back(PackageEvent{QString::fromLatin1(name), {}});
    return package;
}

const PackageReceipt Receipt{QStringLiteral("2024-05-01T10:00:00.000Z"), QStringLiteral("k"), QStringLiteral("1.0"),
                             QStringLiteral("1.0.0.0"), QStringLiteral("2024-05-01T12:00:00"), 100};

// Polls until the condition holds or the deadline passes. The condition is tested before the
// clock, so one that already holds succeeds at once.
bool Eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class GroupCommitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_store.Open(m_dir.filePath(QStringLiteral("db.sqlite")), StatisticsStore::OpenMode::CreateOrOpen));
    }

    // The task keeps references to the commit and the package and a pointer to the arrival, so all
    // three must outlive the future. Declaring them before it is enough: a future from std::async
    // waits for its task when destroyed.
    std::future<qint64> StoreLater(GroupCommit& commit, const Package& package, GroupCommit::Arrival* arrival = nullptr)
    {
        return std::async(std::launch::async, [&commit, &package, arrival] {
            QString error;
            return commit.Store(Receipt, package, error, arrival);
        });
    }

    QTemporaryDir m_dir;
    EventStore m_store;
};

// A package with nothing else on its way is written at once, whatever the bound.
TEST_F(GroupCommitTest, ALonePackageIsWrittenAtOnce)
{
    GroupCommit commit(m_store, 256, Forever);
    const Package package = OneEvent("Alone");
    // The second round shows that an earlier batch leaves nothing behind that would hold up the
    // next lone package.
    for (int round = 1; round <= 2; ++round) {
        std::future<qint64> stored = StoreLater(commit, package);
        ASSERT_EQ(stored.wait_for(Deadline), std::future_status::ready);
        EXPECT_GT(stored.get(), 0);
        EXPECT_EQ(commit.Batches(), round);
    }
}

// A write waits for the packages being parsed and carries them with it; a package that never
// comes (its body did not parse) lets the write go.
TEST_F(GroupCommitTest, AWriteWaitsForThePackagesOnTheirWay)
{
    GroupCommit commit(m_store, 256, Forever);
    const Package first = OneEvent("First");
    const Package second = OneEvent("Second");
    std::optional<GroupCommit::Arrival> coming;
    coming.emplace(commit);
    std::future<qint64> one = StoreLater(commit, first);
    // Without this the timeout below could simply mean that the thread had not started yet.
    ASSERT_TRUE(Eventually([&commit] { return commit.Waiting() == 1; }));
    EXPECT_EQ(one.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Handing over the arrival tells the commit that the announced package is now here, so nothing
    // is left to wait for and both go out together.
    std::future<qint64> two = StoreLater(commit, second, &*coming);
    ASSERT_EQ(one.wait_for(Deadline), std::future_status::ready);
    ASSERT_EQ(two.wait_for(Deadline), std::future_status::ready);
    EXPECT_GT(one.get(), 0);
    EXPECT_GT(two.get(), 0);
    // One batch for two packages proves that they shared a write.
    EXPECT_EQ(commit.Batches(), 1);

    // emplace first destroys the old arrival, which the second package has used up, and then
    // announces a new one.
    coming.emplace(commit);
    std::future<qint64> three = StoreLater(commit, first);
    ASSERT_TRUE(Eventually([&commit] { return commit.Waiting() == 1; }));
    // Destroying the arrival without storing anything withdraws the announcement, as when a body
    // fails to parse, and the waiting package goes out alone as the second batch.
    coming.reset();
    ASSERT_EQ(three.wait_for(Deadline), std::future_status::ready);
    EXPECT_GT(three.get(), 0);
    EXPECT_EQ(commit.Batches(), 2);
}

} // namespace
