#pragma once

#include "support/CollectorProcess.h"

#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <set>

class QProcess;

namespace NorvexTorture {

struct DiskFullFigures
{
    long long tracked = 0;
    long long acknowledged = 0;
    long long refused = 0;          // TrackEvent returned false
    long long refusalsLogged = 0;   // "Cannot store event" lines the host logged
    long long delivered = 0;        // distinct SEQs the collector holds
    long long lost = 0;             // acknowledged, never delivered
    long long refusedDelivered = 0; // refused, yet delivered: a refusal that was no loss
    long long left = 0;             // documents still in the cache at the end
};

// One host tracks into a cache folder on a small tmpfs while the server is unreachable, so the
// file system fills up and TrackEvent starts refusing events; then a clean server drains the
// folder. Every acknowledged event must arrive, no refused one may (it was reported lost), and
// every refusal must have been told in the host's log. Mounting needs root; without it the
// phase is skipped with a message.
class DiskFullPhase
{
public:
    DiskFullPhase(const QString& bin, const QString& work, const QProcessEnvironment& environment);
    ~DiskFullPhase();
    DiskFullPhase(const DiskFullPhase&) = delete;
    DiskFullPhase& operator=(const DiskFullPhase&) = delete;

    // 0 when it passed or was skipped, 1 when it failed, 2 when it could not be carried out.
    int Run();

private:
    bool Mount();
    bool TrackUntilFull();
    bool StartCollector();
    void StopCollector();
    bool Drain();
    bool Compare();
    void Print() const;
    int Fail(const QString& message);
    long long CountDocuments() const;

    QString m_bin;
    QString m_work;
    QString m_cacheFolder;
    QString m_db;
    QString m_serverUrl;
    QProcessEnvironment m_environment;
    std::unique_ptr<CollectorProcess> m_collector;
    bool m_mounted = false;
    std::set<QString> m_acknowledged;
    std::set<QString> m_refused;
    DiskFullFigures m_figures;
};

} // namespace NorvexTorture
