#pragma once

#include <QByteArray>

#include <functional>
#include <string>

namespace Norvex::Bench {

// Takes one HTTP/1.1 answer (headers and a Content-Length body) off the front of `buffer`,
// calling `receive` to append more of the connection to it while the answer is incomplete.
// False when the connection ended first. The floor clients share it, so the http and the https
// floor parse alike.
bool ReadHttpAnswer(std::string& buffer, const std::function<bool()>& receive, int& status, bool& keepAlive);

// A TCP connection to `host` (an IPv4 address) and `port` with TCP_NODELAY set, as both floor
// clients open theirs; the descriptor, or -1.
int ConnectWithoutDelay(const std::string& host, int port);

// The whole keep-alive POST of `body` to `target` as both floor clients send it, with
// `headers` (lines each ended by "\r\n") after the usual ones.
std::string PostRequest(const std::string& host, int port, const std::string& target, const QByteArray& body,
                        const std::string& headers);

} // namespace Norvex::Bench
