#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Puts the stub program in place of the sender program for one test and reads back what its
// runs recorded.
class SenderStub
{
public:
    struct Run
    {
        QString phase; // "start" or "end"
        qint64 pid = 0;
        qint64 timeMs = 0;
        QStringList arguments;
        QStringList descriptors; // of a start: "N:target" for each open descriptor
        QString proxy;           // of a start: the proxy choice in its environment, "<none>" without
    };

    // Records go to a file in `folder`.
    explicit SenderStub(const QString& folder);
    ~SenderStub();
    SenderStub(const SenderStub&) = delete;
    SenderStub& operator=(const SenderStub&) = delete;

    void SetExit(const QString& codeOrCrash);
    void SetSleepMs(int ms);
    // No sender program can be found any more.
    void Unregister();

    QList<Run> Runs() const;
    QList<Run> Starts() const;
    QList<Run> Ends() const;

    // Runs the event loop until `count` runs have started; false at the deadline.
    bool WaitForStarts(int count, int timeoutMs = 10000) const;
    bool WaitForEnds(int count, int timeoutMs = 10000) const;

private:
    QString m_recordPath;
};

// Runs the event loop for `ms` milliseconds: for checks that something does not happen.
void RunEventLoopFor(int ms);
