/*
 * Splits the text into host and port, checks the port, then lets inet_pton settle the address
 * family without a name lookup. Each failure sets `why` and returns at once; success leaves `why`
 * untouched.
 */
#include "view_address.hpp"

#ifdef _WIN32
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#endif

namespace corvane::tool {

std::optional<ListenAddress> ParseListen(const std::string& text, std::string& why) {
    ListenAddress a;
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            why = "expected [IPV6]:PORT";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // The first and last colon must be the same one: ::1:80 could be split in several ways, so
        // IPv6 needs brackets.
        if (colon == std::string::npos || text.find(':') != colon) {
            why = "expected HOST:PORT";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // The length and digit tests come first, so stoi cannot throw: it sees 99999 at most.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        why = "the port must be a number from 0 to 65535";
        return std::nullopt;
    }
    a.port = std::stoi(port);
    if (host == "localhost") host = "127.0.0.1";
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
        a.shown = host;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        a.shown = "[" + host + "]";
    } else {
        why = "the host must be an IP address or localhost";
        return std::nullopt;
    }
    a.host = host;
    return a;
}

}  // namespace corvane::tool
