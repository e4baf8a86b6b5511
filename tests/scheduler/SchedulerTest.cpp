/*
 * Checks that requests made to a Scheduler fold into one run of a member function, and that the
 * run comes from the event loop and not from inside Schedule. Each test points a Scheduler at an
 * Owner that counts its runs, makes requests, then lets the loop run. Where an exact count
 * matters, the loop is kept going after the first run, so a surplus run would show.
 */
#include "support/FakeHttpServer.h"
#include "util/Scheduler.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Norvex::Testing::FakeHttpServer;
using Norvex::Util::Scheduler;

// Counts runs; the task may do more through `onRun`.
struct Owner
{
    // Counts before calling onRun, so the callback sees 1 during the first run.
    void Task()
    {
        ++runs;
        if (onRun)
            onRun();
    }

    int runs = 0;
    std::function<void()> onRun;
};

// Lets the event loop run until a marker posted after everything queued so far has fired.
void DrainEventLoop(int afterMs = 0)
{
    bool marker = false;
    QTimer::singleShot(afterMs, [&marker] { marker = true; });
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&marker] { return marker; }, 5000));
}

TEST(Scheduler, RequestsBeforeTheLoopRunsFoldIntoOneRunNeverInsideSchedule)
{
    Owner owner;
    Scheduler<Owner> scheduler(&owner, &Owner::Task, 0);
    scheduler.Schedule();
    scheduler.Schedule();
    scheduler.Schedule();
    EXPECT_EQ(owner.runs, 0);

    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return owner.runs > 0; }, 5000));
    DrainEventLoop(50);
    EXPECT_EQ(owner.runs, 1);
}

TEST(Scheduler, RequestFromInsideTheTaskGivesExactlyOneFurtherRunAfterItReturns)
{
    Owner owner;
    Scheduler<Owner> scheduler(&owner, &Owner::Task, 0);
    bool inTask = false;
    bool nestedRun = false;
    owner.onRun = [&] {
        if (inTask)
            nestedRun = true;
        // If Schedule ran the task directly, the inner call would find this still set and record a
        // nested run.
        inTask = true;
        // Only the first run asks again, otherwise the runs would never end. Its two requests fold
        // into one, giving two runs in total.
        if (owner.runs == 1) {
            scheduler.Schedule();
            scheduler.Schedule();
        }
        inTask = false;
    };
    scheduler.Schedule();

    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return owner.runs >= 2; }, 5000));
    DrainEventLoop(50);
    EXPECT_EQ(owner.runs, 2);
    EXPECT_FALSE(nestedRun);
}

TEST(Scheduler, RequestWhileTheTimerRunsStartsNoSecondRun)
{
    Owner owner;
    Scheduler<Owner> scheduler(&owner, &Owner::Task, 100);
    scheduler.Schedule();
    // Delivers the posted event: the timer now runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::User);
    scheduler.Schedule();
    // Only events of type User are delivered, so a second posted request would be handled here
    // while the timer is still pending.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::User);
    EXPECT_EQ(owner.runs, 0);

    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return owner.runs > 0; }, 5000));
    // Longer than two intervals of 100, so a second timer started by the later request would have
    // fired by now.
    DrainEventLoop(250);
    EXPECT_EQ(owner.runs, 1);
}

TEST(Scheduler, DestroyedWithARunPendingNeverRunsTheTask)
{
    Owner owner;
    // Interval 0 destroys the scheduler with its event still posted, 50 with its timer already
    // running.
    for (int interval : {0, 50}) {
        auto scheduler = std::make_unique<Scheduler<Owner>>(&owner, &Owner::Task, interval);
        scheduler->Schedule();
        if (interval > 0)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::User); // timer running
        scheduler.reset();
        DrainEventLoop(interval * 3);
        EXPECT_EQ(owner.runs, 0) << "interval " << interval;
    }
}

TEST(Scheduler, RequestsFromManyThreadsAtOnceFoldIntoOneRun)
{
    Owner owner;
    Scheduler<Owner> scheduler(&owner, &Owner::Task, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&scheduler] {
            for (int i = 0; i < 1000; ++i)
                scheduler.Schedule();
        });
    }
    // This thread handles no events while it joins, so all 8 x 1000 requests are made before the
    // first run can start.
    for (std::thread& thread : threads)
        thread.join();

    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return owner.runs > 0; }, 5000));
    DrainEventLoop(50);
    EXPECT_EQ(owner.runs, 1);

    // Idle again: the next request is a new run.
    scheduler.Schedule();
    ASSERT_TRUE(FakeHttpServer::WaitUntil([&] { return owner.runs == 2; }, 5000));
}

} // namespace
