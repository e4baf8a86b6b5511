#pragma once

#include <string>

namespace Norvex::Util {

// Lower-case hex digests of the UTF-8 bytes of `text`.
std::string MD5(const std::string& text);
std::string SHA1(const std::string& text);

} // namespace Norvex::Util
