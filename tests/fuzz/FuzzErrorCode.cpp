// Any settings answer: the code read is the one the pattern "error_code=([0-9]|[1-9][0-9])&*"
// gives with the longest match at the first matching position.
#include "Tracking/NorvexTracker/Tracker/NetworkManager_p.h"

#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <string>

using Norvex::Tracking::NetworkManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString answer = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const std::optional<int> code = NetworkManager::ReadErrorCode(answer);
    if (code && (*code < 0 || *code > 99))
        std::abort();

    // With the two-digit alternative first, a leftmost-first engine finds what the longest
    // match at the first matching position holds.
    static const QRegularExpression pattern(QStringLiteral("error_code=([1-9][0-9]|[0-9])&*"));
    const QRegularExpressionMatch match = pattern.match(answer);
    if (match.hasMatch() != code.has_value() || (code && match.captured(1).toInt() != *code))
        std::abort();
    return 0;
}
