#include "Tracking/NorvexTracker/Tracker/SenderArguments_p.h"

#include "Tracking/NorvexTracker/Tracker/CommandLine_p.h"
#include "Tracking/NorvexTracker/Tracker/HttpProxy_p.h"

#include <QStringList>

#include <glog/logging.h>

namespace Norvex::Tracking {

std::optional<SenderArguments> SenderArguments::Read(int argc, char* argv[])
{
    LOG(INFO) << "argc: " << argc;
    QStringList entries;
    for (int i = 1; i < argc; ++i) {
        const char* argument = (argv && argv[i]) ? argv[i] : "";
        VLOG(1) << "argv[" << i << "]: " << argument;
        entries << QString::fromUtf8(argument);
    }

    SenderArguments read;
    entries >> read.params >> read.proxy;
    if (entries.isEmpty())
        return std::nullopt;
    read.folder = entries.takeFirst();
    ReadSenderOptions(entries, read.params, read.proxy);
    // The host's proxy choice comes in the environment, which others cannot read; it may
    // carry a password.
    read.proxy.httpProxy = HttpProxy::ProcessEnvironment(HttpProxy::HandoffVariable);
    return read;
}

} // namespace Norvex::Tracking
