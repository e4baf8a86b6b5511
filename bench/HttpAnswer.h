#pragma once

#include <functional>
#include <string>

namespace Norvex::Bench {

// Takes one HTTP/1.1 answer (headers and a Content-Length body) off the front of `buffer`,
// calling `receive` to append more of the connection to it while the answer is incomplete.
// False when the connection ended first. The floor clients share it, so the http and the https
// floor parse alike.
bool ReadHttpAnswer(std::string& buffer, const std::function<bool()>& receive, int& status, bool& keepAlive);

} // namespace Norvex::Bench
