#pragma once

#include "NorvexTrackerExport.h"

#include <QObject>

#include <memory>

namespace Norvex::Tracking {

class StatisticsManagerImpl;

// The sender program's delivery object: reads the command line the host wrote, asks the
// statistics server whether it may deliver, then sends the cached documents package by
// package until nothing is left, sending is not allowed, or a package fails.
class NORVEXTRACKER_EXPORT StatisticsManager : public QObject
{
    Q_OBJECT

public:
    // How a run ended, as the sender program's exit code.
    enum class Outcome : int
    {
        Delivered = 0,     // every document it found was delivered, or there were none
        BadCommandLine = 1,
        NotAllowed = 2,    // the statistics server does not allow sending
        Unreachable = 3,   // no answer to the settings request (TLS failures included)
        PackageFailed = 4, // a package was not delivered; its documents stay
        NoConsent = 5,     // the user's consent is pending or revoked
        RunLockBlocked = 6, // the run lock can be neither judged nor cleared, or the folder not written
    };

    explicit StatisticsManager(QObject* parent = nullptr);
    ~StatisticsManager() override;

    // The outcome of the last chain of cycles; meaningful once finished() has come.
    Outcome RunOutcome() const;

public slots:
    // Starts the work. May emit finished() before it returns, so connect first.
    void process(int argc, char* argv[]);

signals:
    // Work has ended; emitted once for each chain of cycles that process() starts.
    void finished();

private:
    std::unique_ptr<StatisticsManagerImpl> d;
};

} // namespace Norvex::Tracking
