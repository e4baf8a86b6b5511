/*
 * Turns the build-time macro NORVEX_DEFAULT_SSL into a bool: nonzero gives true.
 */
#include "foundation/SslUsage.h"

namespace Norvex::Util {

bool GetDefaultSslUsage()
{
    return NORVEX_DEFAULT_SSL != 0;
}

} // namespace Norvex::Util
