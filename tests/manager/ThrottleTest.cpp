#include "Tracking/NorvexTracker/Tracker/NorvexSoftwareStatisticsManager.h"
#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"
#include "manager/ManagerTestSupport.h"
#include "manager/SenderStub.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Norvex::Tracking;
using Manager = NorvexSoftwareStatisticsManager;
using Params = NorvexSoftwareStatisticsInitParams;

namespace {

// Runs in real time: the throttle period is five seconds and is not configurable.
TEST(Throttle, InstantBurstLaunchesAtOnceAndOnceMoreAfterTwoQuietPeriods)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SenderStub stub(dir.path());

    Params params;
    params.productKey = ManagerTestSupport::TestProductKey();
    params.productVersion = QStringLiteral("1.0.0.0");
    params.sendMode = Params::Instant;
    NorvexProxySettings proxy;
    proxy.scheme = QStringLiteral("http");
    proxy.host = QStringLiteral("127.0.0.1");
    Manager* manager = Manager::Initialize(params, proxy, nullptr);

    const auto track = [&](const char* name) {
        manager->TrackCustomEvent(QSharedPointer<TraceableEvent>::create(QString::fromLatin1(name)));
    };
    const qint64 begin = QDateTime::currentMSecsSinceEpoch();
    track("First");
    RunEventLoopFor(400);
    track("Second");
    RunEventLoopFor(400);
    track("Third");

    // The first request launches at once, the other two are folded into one launch that waits
    // for a full quiet period after the timer's first run out: about ten seconds in.
    ASSERT_TRUE(stub.WaitForStarts(2, 15000));
    const auto starts = stub.Starts();
    EXPECT_LT(starts[0].timeMs - begin, 3000);
    EXPECT_GE(starts[1].timeMs - begin, 9000);
    EXPECT_LE(starts[1].timeMs - begin, 13500);

    // One more period after that launch the throttle is idle: a request launches at once.
    // Qt's default timers may run up to 5% late, which adds up over three periods.
    RunEventLoopFor(static_cast<int>(begin + 17000 - QDateTime::currentMSecsSinceEpoch()));
    EXPECT_EQ(stub.Starts().size(), 2);
    const qint64 fourth = QDateTime::currentMSecsSinceEpoch();
    track("Fourth");
    ASSERT_TRUE(stub.WaitForStarts(3, 5000));
    EXPECT_LT(stub.Starts()[2].timeMs - fourth, 3000);

    Manager::FreeInstance();
}

} // namespace
