#include "Tracking/NorvexTracker/Tracker/ReplyTimeout.h"

#include <QNetworkReply>
#include <QTimer>

namespace Norvex::Tracking {

ReplyTimeout::ReplyTimeout(QNetworkReply* reply, int milliseconds)
    : QObject(reply)
{
    if (reply)
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, this, &ReplyTimeout::timeout);
}

void ReplyTimeout::timeout()
{
    // Closing a running reply ends it with OperationCanceledError and emits finished(), which
    // completes the request as failed.
    auto* reply = qobject_cast<QNetworkReply*>(parent());
    if (reply && reply->isRunning())
        reply->close();
}

} // namespace Norvex::Tracking
