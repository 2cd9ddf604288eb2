// Addresses of corvane view: the --listen address it binds, and the Host and Origin headers it
// accepts (no DNS rebinding, no changes posted from another site).
#pragma once

#include <optional>
#include <string>

namespace corvane::tool {

struct ListenAddress {
    std::string host;  // as given to the socket layer: an IPv4 or IPv6 literal
    int port = 0;      // 0: any free port
    bool loopback = false;
    std::string shown;  // host as it appears in a URL
};

// Parses HOST:PORT, [IPV6]:PORT or localhost:PORT. Only address literals (and localhost) are
// accepted, so that the bound address is exactly the one the user named. On failure `why` says
// what is wrong.
std::optional<ListenAddress> ParseListen(const std::string& text, std::string& why);

// A Host header the page may come from: an IP literal or localhost, with any port. Names that
// resolve elsewhere are refused, so another web site cannot reach the device by pointing its own
// host name at this address.
bool AcceptableHost(const std::string& value);

// A change (POST) must come as JSON from the page's own origin: a page elsewhere cannot send one
// (its cross-origin JSON request needs a preflight that is never granted). An absent Origin is a
// program, not a browser page, and is accepted.
bool AcceptableOrigin(const std::string& origin, const std::string& host);
bool AcceptableChangeType(const std::string& contentType);

}  // namespace corvane::tool
