#pragma once

#include "Tracking/NorvexTracker/Tracker/TraceableEvent_p.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

// Small helpers for suites that look into the cache folder.
namespace ManagerTestSupport {

// A product key of the running test, so test cases never share a cache folder.
inline QString TestProductKey()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()).replace(QLatin1Char('/'), QLatin1Char('_')) + QLatin1Char('_')
        + QString::fromUtf8(info->name()).replace(QLatin1Char('/'), QLatin1Char('_'));
}

inline QString CacheFolder(const QString& productKey, const QString& productVersion)
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/') + productKey
        + QLatin1Char('/') + productVersion;
}

inline QStringList DocumentPaths(const QString& folder)
{
    QStringList paths;
    for (const QFileInfo& info : QDir(folder).entryInfoList({QStringLiteral("*.xml")}, QDir::Files))
        paths << info.filePath();
    return paths;
}

// Every document of the folder, read back; a document that does not parse fails the test.
inline QList<Norvex::Tracking::TraceableEvent> Documents(const QString& folder)
{
    QList<Norvex::Tracking::TraceableEvent> events;
    for (const QString& path : DocumentPaths(folder)) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        Norvex::Tracking::TraceableEvent event{QString()};
        EXPECT_TRUE(event.FromXml(QString::fromUtf8(file.readAll()))) << path.toStdString();
        events << event;
    }
    return events;
}

inline const Norvex::Tracking::TraceableEvent* FindEvent(const QList<Norvex::Tracking::TraceableEvent>& events,
                                                         const QString& name)
{
    for (const Norvex::Tracking::TraceableEvent& event : events) {
        if (event.GetName() == name)
            return &event;
    }
    return nullptr;
}

} // namespace ManagerTestSupport
