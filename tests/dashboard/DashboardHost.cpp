// A host program that fills a collector for the dashboard's browser test: initialises the
// tracker for one product and version, tracks one event name a number of times with a label
// parameter, and deinitialises, which waits for the sender program.
//
//   norvex-dashboard-host --server URL --key KEY --version A.B.C.D --event NAME --count N --label TEXT
//
// Prints "cache-folder=<path>" and "tracked=<n>" on stdout.

#include "Tracking/NorvexTracker/NorvexApplicationTracker.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QStringList>

#include <iostream>
#include <map>
#include <vector>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NorvexDashboard"));
    QCoreApplication::setApplicationName(QStringLiteral("norvex-dashboard-host"));

    std::map<QString, QString> options;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2)
        options[arguments[i]] = arguments[i + 1];
    for (const char* needed : {"--server", "--key", "--version", "--event", "--count", "--label"}) {
        if (!options.count(QString::fromLatin1(needed))) {
            std::cerr << "norvex-dashboard-host: " << needed << " is needed" << std::endl;
            return 2;
        }
    }
    const std::string key = options[QStringLiteral("--key")].toStdString();
    const std::string version = options[QStringLiteral("--version")].toStdString();
    const std::string settings = "#PRODUCT_KEY=" + key + "#PRODUCT_NAME=Dashboard Host#PRODUCT_VERSION=" + version
                                 + "#USER_ID=dashboard-user#NXSM_SENDMODE=LAZY#NXSM_WAIT_FOR_SEND_ON_DEINITIALIZE=TRUE"
                                 + "#NXSM_SERVER_URL=" + options[QStringLiteral("--server")].toStdString() + "#";
    std::vector<unsigned int> components;
    for (const QString& part : options[QStringLiteral("--version")].split(QLatin1Char('.')))
        components.push_back(part.toUInt());
    const Norvex::Core::Version parts(components);
    auto tracker = Norvex::Tracking::NorvexApplicationTracker::GetInstance();
    if (!tracker->Initialize(settings, parts, "dashboard-module", "", nullptr)) {
        std::cerr << "norvex-dashboard-host: the tracker could not be initialised" << std::endl;
        return 1;
    }
    std::cout << "cache-folder=" << QStandardPaths::writableLocation(QStandardPaths::CacheLocation).toStdString()
              << "/" << key << "/" << version << std::endl;

    const std::string name = options[QStringLiteral("--event")].toStdString();
    const std::string label = options[QStringLiteral("--label")].toStdString();
    const int count = options[QStringLiteral("--count")].toInt();
    int tracked = 0;
    for (int i = 0; i < count; ++i) {
        if (tracker->TrackEvent(name, {{"index", std::to_string(i)}, {"label", label}}))
            ++tracked;
    }
    tracker->Deinitialize();
    std::cout << "tracked=" << tracked << std::endl;
    return tracked == count ? 0 : 1;
}
