// The --listen address of corvane view.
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

}  // namespace corvane::tool
