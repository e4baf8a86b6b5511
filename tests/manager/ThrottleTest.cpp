#include "Tracking/NorvexTracker/Tracker/CacheFolder/LockFile_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManagerSender_p.h"
#include "Tracking/NorvexTracker/Tracker/CacheFolder/SenderRunLock_p.h"
#include "Tracking/NorvexTracker/Tracker/ThrottleClock_p.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"
#include "manager/FakeThrottleClock.h"
#include "manager/ManagerTestSupport.h"
#include "manager/RecordingLoggerFactory.h"
#include "manager/SenderStub.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Norvex::Tracking;
using Manager = NorvexSoftwareStatisticsManager;
using Sender = NorvexSoftwareStatisticsManager::Sender;
using Params = NorvexSoftwareStatisticsInitParams;

namespace {

constexpr qint64 Period = Sender::PeriodMs;
constexpr qint64 Bound = Sender::FoldBoundMs;

// A throttle on a clock of the test's own, noting when it launches.
struct Throttle
{
    Throttle()
        : sender(std::make_unique<Sender>([this] { launches.push_back(clock->Now()); }, clock))
    {
    }

    void RequestAt(qint64 ms)
    {
        clock->AdvanceTo(ms);
        sender->RequestSend();
    }

    // Every request of `requests` (times in ms, ascending), then time enough for the throttle
    // to fall idle.
    void Run(const std::vector<qint64>& requests)
    {
        for (const qint64 at : requests)
            RequestAt(at);
        clock->Advance(Bound + 2 * Period);
    }

    std::shared_ptr<FakeThrottleClock> clock = std::make_shared<FakeThrottleClock>();
    std::vector<qint64> launches;
    std::unique_ptr<Sender> sender;
};

// The throttle as it was before its folds had a bound: a folded request waits for a full quiet
// period, however long the requests go on. `longestFold` is the longest time from the first
// request of a fold to its launch.
std::vector<qint64> UnboundLaunches(const std::vector<qint64>& requests, qint64* longestFold)
{
    enum
    {
        Idle,
        Waiting,
        SendDue,
        SendRequested
    } state = Idle;
    std::vector<qint64> launches;
    qint64 due = -1;
    qint64 foldStart = 0;
    *longestFold = 0;
    const auto timeoutsUntil = [&](qint64 until) {
        while (due >= 0 && due <= until) {
            const qint64 now = due;
            due = -1;
            if (state == Waiting) {
                state = Idle;
            } else if (state == SendDue) {
                launches.push_back(now);
                *longestFold = std::max(*longestFold, now - foldStart);
                state = Waiting;
                due = now + Period;
            } else if (state == SendRequested) {
                state = SendDue;
                due = now + Period;
            }
        }
    };
    for (const qint64 at : requests) {
        timeoutsUntil(at); // timers due at the same instant come first, as on the fake clock
        if (state == Idle) {
            launches.push_back(at);
            state = Waiting;
            due = at + Period;
        } else {
            if (state == Waiting)
                foldStart = at;
            state = SendRequested;
        }
    }
    timeoutsUntil(std::numeric_limits<qint64>::max());
    return launches;
}

std::vector<qint64> Stream(qint64 intervalMs, qint64 untilMs)
{
    std::vector<qint64> requests;
    for (qint64 at = 0; at <= untilMs; at += intervalMs)
        requests.push_back(at);
    return requests;
}

// What holds for any requests: launches at least a period apart, none while nothing was asked
// since the last one, every request covered by a launch at or after it, and no request waiting
// longer than the bound from the first one folded after a launch.
void ExpectThrottleRules(const std::vector<qint64>& requests, const std::vector<qint64>& launches)
{
    ASSERT_FALSE(launches.empty());
    for (size_t i = 1; i < launches.size(); ++i)
        EXPECT_GE(launches[i] - launches[i - 1], Period) << "launch " << i;
    EXPECT_GE(launches.back(), requests.back());
    size_t next = 0;
    for (size_t i = 0; i < launches.size(); ++i) {
        // The requests this launch answers: those after the previous launch, up to this one.
        const qint64 previous = i == 0 ? -1 : launches[i - 1];
        while (next < requests.size() && requests[next] <= previous)
            ++next;
        ASSERT_LT(next, requests.size()) << "launch " << i << " at " << launches[i] << " answers no request";
        EXPECT_LE(requests[next], launches[i]);
        EXPECT_LE(launches[i] - requests[next], Bound) << "launch " << i << " at " << launches[i];
    }
}

TEST(Throttle, ABurstLaunchesAtOnceAndOnceMoreAfterTwoPeriods)
{
    // Three requests within a second: the first launches, the other two fold into a launch when
    // the timer runs out with nothing asked in its second period; one period later it is idle.
    Throttle throttle;
    throttle.RequestAt(0);
    throttle.RequestAt(400);
    throttle.RequestAt(800);
    throttle.clock->AdvanceTo(3 * Period - 1);
    EXPECT_EQ(throttle.launches, (std::vector<qint64>{0, 2 * Period}));
    EXPECT_EQ(throttle.sender->CurrentState(), Sender::Waiting);
    throttle.clock->AdvanceTo(3 * Period);
    EXPECT_EQ(throttle.sender->CurrentState(), Sender::Idle);
    EXPECT_EQ(throttle.clock->Running(), 0);

    throttle.RequestAt(3 * Period + 1);
    EXPECT_EQ(throttle.launches.back(), 3 * Period + 1);
}

TEST(Throttle, FollowsItsTableOfStatesAndTimeouts)
{
    enum class Event
    {
        Request,
        Timeout,
    };
    struct Case
    {
        Sender::State from;
        Event event;
        Sender::State to;
        bool launches;
        bool startsTimer;
    };
    const Case cases[] = {
        {Sender::Idle, Event::Request, Sender::Waiting, true, true},
        {Sender::Idle, Event::Timeout, Sender::Idle, false, false},
        {Sender::Waiting, Event::Request, Sender::SendRequested, false, false},
        {Sender::Waiting, Event::Timeout, Sender::Idle, false, false},
        {Sender::SendDue, Event::Request, Sender::SendRequested, false, false},
        {Sender::SendDue, Event::Timeout, Sender::Waiting, true, true},
        {Sender::SendRequested, Event::Request, Sender::SendRequested, false, false},
        {Sender::SendRequested, Event::Timeout, Sender::SendDue, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.from) + (c.event == Event::Request ? " on a request" : " on a timeout"));
        Throttle throttle;
        // The way into each state, all within the first period and a half.
        if (c.from != Sender::Idle)
            throttle.RequestAt(0);
        if (c.from == Sender::SendRequested || c.from == Sender::SendDue)
            throttle.RequestAt(1000);
        if (c.from == Sender::SendDue)
            throttle.clock->AdvanceTo(Period);
        throttle.clock->Advance(100);
        ASSERT_EQ(throttle.sender->CurrentState(), c.from);

        const size_t launchesBefore = throttle.launches.size();
        const qint64 dueBefore = throttle.clock->NextDue();
        if (c.event == Event::Request) {
            throttle.sender->RequestSend();
        } else if (dueBefore >= 0) {
            throttle.clock->AdvanceTo(dueBefore); // the period's timer: the bound is further off
        } else {
            throttle.clock->Advance(10 * Bound); // nothing runs, nothing happens
        }

        EXPECT_EQ(throttle.sender->CurrentState(), c.to);
        EXPECT_EQ(throttle.launches.size() - launchesBefore, c.launches ? 1u : 0u);
        if (c.launches) {
            EXPECT_EQ(throttle.launches.back(), throttle.clock->Now());
        }
        if (c.startsTimer) {
            EXPECT_EQ(throttle.clock->NextDue(), throttle.clock->Now() + Period);
        } else if (c.to == Sender::Idle) {
            EXPECT_EQ(throttle.clock->Running(), 0);
        } else {
            EXPECT_EQ(throttle.clock->NextDue(), dueBefore);
        }
    }
}

TEST(Throttle, LaunchesAsWithoutTheBoundWheneverNoFoldLastsAsLong)
{
    // Bursts of random length and pace between random silences: wherever the unbounded throttle
    // launched within the bound of every fold, the launches are the same, at the same times.
    std::mt19937 random(20240517);
    int compared = 0;
    for (int schedule = 0; schedule < 300; ++schedule) {
        std::vector<qint64> requests;
        qint64 at = 0;
        for (int burst = 0; burst < 4; ++burst) {
            const qint64 end = at + std::uniform_int_distribution<qint64>(0, 30000)(random);
            const qint64 maxGap = std::uniform_int_distribution<qint64>(1, 8000)(random);
            while (at <= end) {
                requests.push_back(at);
                at += std::uniform_int_distribution<qint64>(1, maxGap)(random);
            }
            at += std::uniform_int_distribution<qint64>(0, 20000)(random);
        }
        Throttle throttle;
        throttle.Run(requests);
        ExpectThrottleRules(requests, throttle.launches);
        EXPECT_EQ(throttle.sender->CurrentState(), Sender::Idle);
        qint64 longestFold = 0;
        const std::vector<qint64> unbound = UnboundLaunches(requests, &longestFold);
        if (longestFold < Bound) {
            ++compared;
            EXPECT_EQ(throttle.launches, unbound) << "schedule " << schedule;
        }
    }
    // Both kinds of schedule came up often enough to mean something.
    EXPECT_GT(compared, 50);
    EXPECT_LT(compared, 250);
}

TEST(Throttle, AStreamLaunchesOncePerBoundWhateverItsRate)
{
    for (const qint64 interval : {qint64(1000), qint64(5)}) {
        SCOPED_TRACE(std::to_string(1000 / interval) + " requests per second");
        constexpr qint64 streamEnd = 150000;
        Throttle throttle;
        const std::vector<qint64> requests = Stream(interval, streamEnd);
        throttle.Run(requests);

        // At the first request, then exactly one bound after the first request folded since
        // the last launch (a request at the instant of a launch comes after it).
        std::vector<qint64> expected{requests.front()};
        for (size_t next = 1; next < requests.size() && requests[next] + Bound <= streamEnd;) {
            expected.push_back(requests[next] + Bound);
            while (next < requests.size() && requests[next] < expected.back())
                ++next;
        }
        ASSERT_GT(throttle.launches.size(), expected.size());
        EXPECT_EQ(std::vector<qint64>(throttle.launches.begin(), throttle.launches.begin() + expected.size()), expected);
        // The requests after the last of those are launched once more when they stop.
        ASSERT_EQ(throttle.launches.size(), expected.size() + 1);
        EXPECT_GT(throttle.launches.back(), streamEnd);
        EXPECT_LE(throttle.launches.back(), streamEnd + 2 * Period);
        ExpectThrottleRules(requests, throttle.launches);
        EXPECT_EQ(throttle.sender->CurrentState(), Sender::Idle);
    }
}

TEST(Throttle, RequestsThatStopAtABoundAreLaunchedOnceMore)
{
    // A stream of one request per second whose last request comes when the bound of its fold
    // is up: just before it, at the same instant ahead of the bound's timer, or right after
    // the bound's launch.
    constexpr qint64 boundUp = 1000 + Bound;
    struct Case
    {
        const char* name;
        qint64 last;
        bool aheadOfTimers;
        std::vector<qint64> launches;
    };
    const Case cases[] = {
        {"a millisecond before", boundUp - 1, false, {0, boundUp}},
        {"at the bound, ahead of it", boundUp, true, {0, boundUp}},
        {"at the bound, after its launch", boundUp, false, {0, boundUp, boundUp + 2 * Period}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Throttle throttle;
        for (qint64 at = 0; at < c.last; at += 1000)
            throttle.RequestAt(at);
        if (c.aheadOfTimers)
            throttle.clock->AdvanceJustBefore(c.last);
        else
            throttle.clock->AdvanceTo(c.last);
        throttle.sender->RequestSend();
        throttle.clock->Advance(Bound + 2 * Period);
        EXPECT_EQ(throttle.launches, c.launches);
        EXPECT_EQ(throttle.sender->CurrentState(), Sender::Idle);
    }
}

TEST(Throttle, ALaunchWaitsForTheServersWaitAndNeverComesSooner)
{
    // The server's wait as a sender recorded it, on the fake clock: from `recordedAt` on, no
    // launch before `until`; `extendedAt` a later record moves it to `extendedUntil`.
    struct Case
    {
        const char* name;
        qint64 recordedAt;
        qint64 until;
        qint64 extendedAt;
        qint64 extendedUntil;
        std::vector<qint64> requests;
        std::vector<qint64> launches;
    };
    const Case cases[] = {
        {"a request while idle waits for the end", 0, 60000, -1, 0, {100}, {60000}},
        {"requests meanwhile fold into that launch", 0, 60000, -1, 0, {100, 20000, 59999}, {60000}},
        {"a request once it is over launches at once", 0, 60000, -1, 0, {60000}, {60000}},
        {"a request after it launches at once", 0, 60000, -1, 0, {70000}, {70000}},
        // The throttle's own hold stands: a shorter wait launches no sooner than it would.
        {"a wait within the period changes nothing", 500, 3000, -1, 0, {0, 1000}, {0, 2 * Period}},
        // Longer than the fold bound: the bound does not cut the server's wait short.
        {"a wait beyond the fold bound", 500, 90000, -1, 0, Stream(1000, 100000), {0, 90000, 100000 + 2 * Period}},
        {"a wait extended while held", 0, 20000, 10000, 50000, {100}, {50000}},
        {"a wait extended after the launch", 0, 20000, 21000, 50000, {100, 22000}, {20000, 50000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Throttle throttle;
        const qint64 wallAtZero = throttle.clock->WallMs();
        throttle.sender->SetServerWait([&](qint64 wallMs) -> qint64 {
            const qint64 now = wallMs - wallAtZero;
            const qint64 until = c.extendedAt >= 0 && now >= c.extendedAt ? c.extendedUntil : c.until;
            return now >= c.recordedAt ? std::max<qint64>(0, until - now) : 0;
        });
        for (const qint64 at : c.requests)
            throttle.RequestAt(at);
        throttle.clock->AdvanceTo(std::max(c.until, c.extendedUntil) + Bound + 2 * Period);
        EXPECT_EQ(throttle.launches, c.launches);
        EXPECT_EQ(throttle.sender->CurrentState(), Sender::Idle);
        EXPECT_EQ(throttle.clock->Running(), 0);
    }
}

TEST(Throttle, RequestsWhileHeldAreIgnoredAtOnce)
{
    Throttle throttle;
    throttle.sender->SetServerWait([](qint64) -> qint64 { return 30000; });
    throttle.RequestAt(0);
    EXPECT_EQ(throttle.sender->CurrentState(), Sender::Deferred);
    EXPECT_TRUE(throttle.sender->WouldIgnoreRequest());
    EXPECT_EQ(throttle.clock->NextDue(), 30000);
    throttle.RequestAt(1000);
    EXPECT_EQ(throttle.clock->NextDue(), 30000); // neither a period nor a fold bound started
    EXPECT_EQ(throttle.clock->Running(), 1);
    EXPECT_TRUE(throttle.launches.empty());
}

// The manager's own throttle, on a fake clock, with the stub in place of the sender program.
class ManagerThrottle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_stub = std::make_unique<SenderStub>(m_dir.path());
    }

    void TearDown() override
    {
        Manager::FreeInstance();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    Manager* Start()
    {
        Params params;
        params.productKey = ManagerTestSupport::TestProductKey();
        params.productVersion = QStringLiteral("1.0.0.0");
        params.sendMode = Params::Instant;
        NorvexProxySettings proxy;
        proxy.scheme = QStringLiteral("http");
        proxy.host = QStringLiteral("127.0.0.1");
        Manager* manager = Manager::Initialize(params, proxy, m_factory);
        Sender::Of(*manager)->SetClock(m_clock);
        return manager;
    }

    int Launches() const
    {
        if (Manager* manager = Manager::Instance())
            Sender::SettleLaunches(*manager);
        const std::vector<std::string> messages = m_logger->Messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), std::string("Send cached events")));
    }

    QTemporaryDir m_dir;
    std::unique_ptr<SenderStub> m_stub;
    std::shared_ptr<RecordingLogger> m_logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<RecordingLoggerFactory> m_factory = std::make_shared<RecordingLoggerFactory>(m_logger);
    std::shared_ptr<FakeThrottleClock> m_clock = std::make_shared<FakeThrottleClock>();
};

TEST_F(ManagerThrottle, FreeInstanceInAnyStateLeavesNoLaunchBehind)
{
    // Freed on its own thread the throttle goes at once; from another thread it goes on this
    // thread's next turn, and its timers may run out before that.
    for (const bool otherThread : {false, true}) {
        for (const Sender::State state : {Sender::Idle, Sender::Waiting, Sender::SendDue, Sender::SendRequested}) {
            SCOPED_TRACE(std::string(otherThread ? "freed from another thread" : "freed on its thread")
                         + " in state " + std::to_string(state));
            Manager* manager = Start();
            const auto track = [&] {
                manager->TrackCustomEvent(QSharedPointer<TraceableEvent>::create(QStringLiteral("Event")));
            };
            if (state != Sender::Idle)
                track();
            if (state == Sender::SendRequested || state == Sender::SendDue)
                track();
            if (state == Sender::SendDue)
                m_clock->Advance(Period);
            ASSERT_EQ(Sender::Of(*manager)->CurrentState(), state);
            const int launched = Launches();

            if (otherThread) {
                std::thread([] { Manager::FreeInstance(); }).join();
                m_clock->Advance(2 * Bound);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            } else {
                Manager::FreeInstance();
            }
            EXPECT_EQ(m_clock->Running(), 0);
            m_clock->Advance(2 * Bound);
            EXPECT_EQ(Launches(), launched);
        }
    }
}

TEST_F(ManagerThrottle, NoLaunchWhileALiveSenderDeliversTheFolder)
{
    // Such a sender looks at the folder again after it lets go, so the new documents are its.
    enum class RunLock
    {
        None,
        HeldByALiveSender,
        LeftByAnEndedSender,
    };
    for (const RunLock runLock : {RunLock::None, RunLock::HeldByALiveSender, RunLock::LeftByAnEndedSender}) {
        SCOPED_TRACE(static_cast<int>(runLock));
        Manager* manager = Start();
        const QString folder =
            ManagerTestSupport::CacheFolder(ManagerTestSupport::TestProductKey(), QStringLiteral("1.0.0.0"));
        const QString lockPath = SenderRunLock::PathIn(folder);
        LockFileGuard live;
        if (runLock == RunLock::HeldByALiveSender)
            live = CreateLockFile(lockPath);
        if (runLock == RunLock::LeftByAnEndedSender) {
            QFile left(LockFilePath(lockPath));
            ASSERT_TRUE(left.open(QIODevice::WriteOnly));
            left.write("4194302\nNorvexStatistics\nsomewhere\n"); // nobody holds its flock
        }
        const int launched = Launches();
        manager->TrackCustomEvent(QSharedPointer<TraceableEvent>::create(QStringLiteral("Event")));

        const bool skipped = runLock == RunLock::HeldByALiveSender;
        EXPECT_EQ(Launches() - launched, skipped ? 0 : 1);
        const std::vector<std::string> messages = m_logger->Messages();
        EXPECT_EQ(messages.back(), skipped ? "A sender delivers " + folder.toStdString()
                                                 + " already and takes the new events; none launched"
                                           : std::string("Send cached events"));
        EXPECT_EQ(HasLockFile(lockPath), skipped);
        // Skipped or not, the throttle goes on as after a launch.
        EXPECT_EQ(Sender::Of(*manager)->CurrentState(), Sender::Waiting);
        Manager::FreeInstance();
    }
}

TEST_F(ManagerThrottle, NoLaunchBeforeTheWaitASenderRecorded)
{
    // What a sender recorded in the folder, and how the wall clock moved since, against when
    // a request made at once is launched.
    struct Case
    {
        const char* name;
        qint64 askedMsAgo;
        qint64 seconds;
        qint64 wallShiftMs;
        const char* raw; // written instead of a record, when set
        qint64 launchAt;
    };
    constexpr qint64 Day = 86400000;
    constexpr qint64 Cap = RetryAfterMarker::MaxWaitSeconds * 1000;
    const Case cases[] = {
        {"asked now for 60 s", 0, 60, 0, nullptr, 60000},
        {"asked 50 s ago for 60 s", 50000, 60, 0, nullptr, 10000},
        {"over", 61000, 60, 0, nullptr, 0},
        {"a huge wait, held to the cap", 0, 999999999, 0, nullptr, Cap},
        {"the clock set back a day since", 0, 3600, -Day, nullptr, 0},
        {"the clock set forward a day since", 0, 3600, Day, nullptr, 0},
        {"garbage", 0, 0, 0, "in a while\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manager* manager = Start();
        const QString folder =
            ManagerTestSupport::CacheFolder(ManagerTestSupport::TestProductKey(), QStringLiteral("1.0.0.0"));
        const qint64 start = m_clock->Now();
        if (c.raw) {
            QFile record(folder + QLatin1Char('/') + QLatin1String(RetryAfterMarker::FileName));
            ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
            record.write(c.raw);
        } else {
            ASSERT_TRUE(RetryAfterMarker::Write(folder, m_clock->WallMs() - c.askedMsAgo, c.seconds));
        }
        m_clock->ShiftWall(c.wallShiftMs);
        const int launched = Launches();
        manager->TrackCustomEvent(QSharedPointer<TraceableEvent>::create(QStringLiteral("Event")));
        if (c.launchAt > 0) {
            EXPECT_EQ(Launches(), launched);
            EXPECT_EQ(m_logger->Messages().back().rfind("The statistics server asked senders to wait until ", 0), 0u)
                << m_logger->Messages().back();
            m_clock->AdvanceJustBefore(start + c.launchAt);
            EXPECT_EQ(Launches(), launched);
            m_clock->AdvanceTo(start + c.launchAt);
        }
        EXPECT_EQ(Launches(), launched + 1);
        EXPECT_EQ(Sender::Of(*manager)->CurrentState(), Sender::Waiting);
        Manager::FreeInstance();
        RetryAfterMarker::Clear(folder);
        m_clock->ShiftWall(-c.wallShiftMs);
    }
}

// The default clock, in real time: single-shot, started anew by Start, cancelled by Stop.
TEST(ThrottleClock, EventLoopTimersFireOnceWhenDue)
{
    const std::shared_ptr<ThrottleClock> clock = ThrottleClock::EventLoop();
    int fired = 0;
    int cancelled = 0;
    const std::unique_ptr<ThrottleClock::Timer> timer = clock->MakeTimer([&] { ++fired; });
    const std::unique_ptr<ThrottleClock::Timer> stopped = clock->MakeTimer([&] { ++cancelled; });
    QElapsedTimer elapsed;
    elapsed.start();
    timer->Start(60000);
    stopped->Start(50);
    stopped->Stop();
    timer->Start(100); // replaces the first start
    const QDeadlineTimer deadline(30000);
    while (fired == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(elapsed.elapsed(), 95);
    RunEventLoopFor(200);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelled, 0);
}

} // namespace
