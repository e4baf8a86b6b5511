#pragma once

#include <QObject>

class QNetworkReply;

namespace Norvex::Tracking {

// Bounds how long a reply may run: a child of the reply (so it dies with it) that closes the
// reply when it is still running after the given time.
class ReplyTimeout : public QObject
{
    Q_OBJECT

public:
    ReplyTimeout(QNetworkReply* reply, int milliseconds);

    // The time-out that closed `reply`, in milliseconds; 0 when none did.
    static int TimedOutAfter(const QNetworkReply* reply);

private slots:
    void timeout();
};

} // namespace Norvex::Tracking
