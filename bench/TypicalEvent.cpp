/*
 * Builds one fixed event and the settings that go with it, so that each store in the bench is
 * given the same payload. HostParameters feeds both the live TrackEvent call and Event, which adds
 * the remaining fields; Document turns that into XML, and Prefill writes the XML out as a backlog.
 */
#include "bench/TypicalEvent.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace Norvex::Bench {

namespace {

constexpr char UserId[] = "user-4711@example.invalid";

} // namespace

std::string TypicalEvent::Settings(const std::string& productKey)
{
    // Ends in '#', so a caller can append another "KEY=value#" directly, as TrackCase::Compare
    // does.
    return "#PRODUCT_KEY=" + productKey + "#PRODUCT_NAME=" + ProductName
        + "#PRODUCT_VENDOR=Norvex#PRODUCT_PACKAGE=studio-pro#PRODUCT_VERSION=" + ProductVersion
        + "#USER_ID=" + UserId + "#NXSM_SENDMODE=LAZY#";
}

std::map<std::string, std::string> TypicalEvent::HostParameters()
{
    return {
        {"format", "mp4"},
        {"seconds", "48"},
        {"width", "1920"},
        {"height", "1080"},
        {"codec", "h264"},
        {"preset", "web"},
    };
}

Norvex::Tracking::TraceableEvent TypicalEvent::Event(int index)
{
    using namespace Norvex::Tracking;
    // The index moves the time by milliseconds, which Qt::ISODate leaves out: indexes 0 to 999
    // share one DATE_TIME text.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(1700000000000LL + index);
    TraceableEvent event(QString::fromLatin1(Name), time);
    for (const auto& [key, value] : HostParameters())
        event.SetParameter(QString::fromStdString(key), QString::fromStdString(value));
    event.SetParameter(QStringLiteral("BUILD_NAME"), QString::fromLatin1(ProductName));
    const QString huid = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(UserId), QCryptographicHash::Sha1).toHex());
    event.SetParameter(QLatin1String(EventParameter::HUID), huid);
    event.SetParameter(QLatin1String(EventParameter::PRODUCT_NAME), QString::fromLatin1(ProductName));
    event.SetParameter(QLatin1String(EventParameter::MODULE_NAME), QString::fromLatin1(ModuleName));
    event.SetParameter(QLatin1String(EventParameter::PRODUCT_VERSION), QString::fromLatin1(ProductVersion));
    event.SetParameter(QLatin1String(EventParameter::DATE_TIME), time.toString(Qt::ISODate));
    event.SetParameter(QLatin1String(EventParameter::PREVIOUS_EVENT), QString::fromLatin1(Name));
    return event;
}

QByteArray TypicalEvent::Document(int index)
{
    return Event(index).ToXml().toUtf8();
}

// Returns only the paths written in full, so a result shorter than `count` signals failure. The
// folder must already exist.
QStringList TypicalEvent::Prefill(const QString& folder, int count)
{
    QStringList paths;
    paths.reserve(count);
    // One document text for all: prefilling is set-up, not what is measured.
    const QByteArray document = Document(0);
    for (int i = 0; i < count; ++i) {
        // For i = 2 the name is "1700000000002-4242.xml", the time-thread pattern FindTracked also
        // looks for.
        const QString path = folder + QStringLiteral("/%1-4242.xml").arg(1700000000000LL + i);
        const QByteArray native = QFile::encodeName(path);
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        // A short write leaves its file in the folder but not in the list.
        if (::write(fd, document.constData(), static_cast<size_t>(document.size())) == document.size())
            paths << path;
        ::close(fd);
    }
    return paths;
}

} // namespace Norvex::Bench
