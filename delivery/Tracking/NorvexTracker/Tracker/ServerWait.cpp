/*
 * Carries a server's request to wait from one sender run to later ones, through a record in the
 * cache folder. ParseArguments calls Holds after TakeRunLock and before it creates the network
 * client, so a run that must wait requests no settings. EndRun calls Settle before Finish releases
 * the run lock, so a run that holds the lock still has it while the record is written.
 */
#include "Tracking/NorvexTracker/Tracker/ServerWait_p.h"

#include "Tracking/NorvexTracker/Tracker/CacheFolder/RetryAfterMarker_p.h"
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"

#include <QDateTime>
#include <QUrl>

#include <glog/logging.h>

namespace Norvex::Tracking {

namespace {

std::string UtcText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate).toStdString();
}

} // namespace

bool ServerWait::Holds(const QString& folder, const NorvexProxySettings& proxy, qint64 nowMs)
{
    const qint64 remaining = RetryAfterMarker::RemainingMs(folder, nowMs);
    if (remaining <= 0) {
        RetryAfterMarker::Clear(folder);
        return false;
    }
    // The configured server: the record does not say which one asked.
    const QString server = NetworkManager::ServerName(
        QUrl(proxy.scheme + QStringLiteral("://") + proxy.host + QLatin1Char('/'), QUrl::TolerantMode));
    // Rounded up, so a wait still running never shows as 0 s: 1 ms left gives 1 s, 1500 ms gives 2
    // s.
    LOG(WARNING) << "The statistics server " << server.toUtf8().constData() << " asked to wait until "
                 << UtcText(nowMs + remaining) << " (" << (remaining + 999) / 1000
                 << " s from now): nothing is sent before then, the documents stay";
    return true;
}

StatisticsManager::Outcome ServerWait::Settle(const QString& folder, const INetworkManager* manager,
                                              StatisticsManager::Outcome outcome)
{
    // NoConsent must pass unchanged: Finish tests for it, and with consent still revoked would
    // otherwise call EndWithoutConsent again, without end.
    if (!manager
        || (outcome != StatisticsManager::Outcome::Unreachable && outcome != StatisticsManager::Outcome::PackageFailed))
        return outcome;
    const std::optional<INetworkManager::RetryLater> asked = manager->AskedToRetryLater();
    if (!asked)
        return outcome;
    const qint64 held = qMin(asked->seconds, RetryAfterMarker::MaxWaitSeconds);
    QString error;
    // The wait counts from the server's answer, not from the end of the run. A failed write
    // changes only the log line, not the outcome.
    const bool recorded = RetryAfterMarker::Write(folder, asked->askedAtMs, held, &error);
    const std::string wait = held == asked->seconds
                                 ? std::to_string(held) + " s"
                                 : std::to_string(asked->seconds) + " s, held to " + std::to_string(held) + " s";
    LOG(WARNING) << "The statistics server " << asked->server.toUtf8().constData() << " asked to try again later: "
                 << "waiting " << wait << ", until " << UtcText(asked->askedAtMs + held * 1000)
                 << "; the documents stay"
                 << (recorded ? std::string()
                              : "; the wait cannot be recorded in " + folder.toStdString() + " ("
                                    + error.toStdString() + "), so the next sender may ask sooner");
    // Unreachable changes too, from exit code 3 to 4.
    return StatisticsManager::Outcome::PackageFailed;
}

} // namespace Norvex::Tracking
