#include "Tracking/NorvexTracker/Tracker/ReplyTimeout_p.h"

#include <QNetworkReply>
#include <QTimer>

namespace Norvex::Tracking {

namespace {

// Kept on the reply, so a failure can say it was the time-out and which one; the timer's
// interval is held there until the time-out fires.
const char LimitProperty[] = "norvexTimeoutMs";
const char TimedOutProperty[] = "norvexTimedOutMs";

} // namespace

ReplyTimeout::ReplyTimeout(QNetworkReply* reply, int milliseconds)
    : QObject(reply)
{
    if (reply) {
        reply->setProperty(LimitProperty, milliseconds);
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, this, &ReplyTimeout::timeout);
    }
}

int ReplyTimeout::TimedOutAfter(const QNetworkReply* reply)
{
    return reply ? reply->property(TimedOutProperty).toInt() : 0;
}

void ReplyTimeout::timeout()
{
    // Closing a running reply ends it with OperationCanceledError and emits finished(), which
    // completes the request as failed.
    auto* reply = qobject_cast<QNetworkReply*>(parent());
    if (reply && reply->isRunning()) {
        reply->setProperty(TimedOutProperty, reply->property(LimitProperty));
        reply->close();
    }
}

} // namespace Norvex::Tracking
