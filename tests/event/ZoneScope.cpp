/*
 * Switches the process-wide TZ variable for a test and has the C library reread it.
 */
#include "ZoneScope.h"

#include <QDateTime>

#include <cstdlib>
#include <ctime>

ZoneScope::ZoneScope(const char* tz)
{
    // Copied, since setenv may invalidate the pointer getenv returns.
    if (const char* old = std::getenv("TZ"))
        m_old = old;
    Set(tz);
}

ZoneScope::~ZoneScope()
{
    Set(m_old ? m_old->c_str() : nullptr);
}

void ZoneScope::Set(const char* tz)
{
    if (tz)
        ::setenv("TZ", tz, 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

QString ZoneScope::QtText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(Qt::ISODate);
}
