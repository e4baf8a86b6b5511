#pragma once

//
//  W A R N I N G
//  -------------
//
// This header is not part of the NorvexTracker API. It is not installed; it serves the
// library's own sources and its test suites, and may change from one version to the next
// without notice.
//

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
