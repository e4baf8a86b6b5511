// The product the README's recipe builds: a host that tracks an event and an exception to the
// server named on its command line, with a label every event carries, and waits for its sender
// at the end. Its settings are the README's host example with a server of the test's own.
//   editor SERVER_URL LABEL

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: editor SERVER_URL LABEL\n");
        return 2;
    }
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    const std::string settings = std::string("#PRODUCT_KEY=ed-42#PRODUCT_NAME=Editor#USER_ID=alice")
                                 + "#NXSM_SENDMODE=INSTANT#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE"
                                 + "#NXSM_SERVER_URL=" + argv[1] + "#";
    if (!tracker->Initialize(settings, Norvex::Core::Version{2, 1, 0, 5}, "Editor", "", nullptr)) {
        std::fprintf(stderr, "editor: the tracker could not be initialised\n");
        return 1;
    }
    tracker->AddParametersForAllTrackEvent({{"label", argv[2]}});
    int tracked = 0;
    tracked += tracker->TrackEvent("ExportDone", {{"format", "mp4"}});
    tracked += tracker->TrackException("Crash", "where", "save");
    // The initial delivery runs on the event loop.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    app.exec();
    tracker->Deinitialize();
    std::printf("tracked=%d\n", tracked);
    return tracked == 2 ? 0 : 1;
}
