#pragma once

#include "NorvexTrackerExport.h"

#include <QObject>

#include <memory>

namespace Norvex::Tracking {

// The sender program's delivery object: reads the command line the host wrote, asks the
// statistics server whether it may deliver, then sends the cached documents package by
// package until nothing is left, sending is not allowed, or a package fails.
class NORVEXTRACKER_EXPORT StatisticsManager : public QObject
{
    Q_OBJECT

public:
    class Impl;

    explicit StatisticsManager(QObject* parent = nullptr);
    ~StatisticsManager() override;

public slots:
    // Starts the work. May emit finished() before it returns, so connect first.
    void process(int argc, char* argv[]);

signals:
    // Work has ended; emitted once for each chain of cycles that process() starts.
    void finished();

private:
    std::unique_ptr<Impl> d;
};

} // namespace Norvex::Tracking
