#include "Tracking/NorvexTracker/Tracker/CacheFolder/FolderSystem_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Every test process gets a home folder of its own, so cache locations never collide when
// ctest runs suites in parallel, and starts without proxy variables.
int main(int argc, char* argv[])
{
    std::string home = QDir::tempPath().toStdString() + "/norvex-test-XXXXXX";
    if (!::mkdtemp(home.data()))
        return 2;
    ::setenv("HOME", home.c_str(), 1);
    // The machine's own proxy settings must not reach any test, nor the senders tests start;
    // a test that wants a proxy sets it.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "NORVEX_SENDER_PROXY"})
        ::unsetenv(name);

    // The suites of the cache folder run once per backend in the same build: ctest names the
    // portable run's cases "portable/..." and sets this.
    if (const char* backend = std::getenv("NORVEX_TEST_CACHE_FOLDER_BACKEND"); backend && std::string(backend) == "portable")
        Norvex::Tracking::FolderSystem::UseForTesting(Norvex::Tracking::FolderSystem::Backend::Portable);

    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;

    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    QDir(QString::fromStdString(home)).removeRecursively();
    return result;
}
