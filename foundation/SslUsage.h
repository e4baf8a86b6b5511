#pragma once

namespace Norvex::Util {

// Whether the statistics server is reached over https unless told otherwise.
bool GetDefaultSslUsage();

} // namespace Norvex::Util
