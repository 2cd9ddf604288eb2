/*
 * Judges the header text alone, without name lookups: inet_pton checks address literals, and the
 * origin is compared with the Host header as sent.
 */
#include "view_access.hpp"

#ifdef _WIN32
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#endif

namespace corvane::tool {

bool AcceptableHost(const std::string& value) {
    std::string host = value;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(1, close - 1);
        in6_addr v6{};
        return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    }
    // Cuts at the first colon, so an unbracketed ::1 becomes empty and is refused.
    if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    in_addr v4{};
    return host == "localhost" || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

bool AcceptableOrigin(const std::string& origin, const std::string& host) {
    // The port is part of the comparison, so a page on another port of the same host is refused.
    return origin.empty() || origin == "http://" + host;
}

bool AcceptableChangeType(const std::string& contentType) { return contentType.rfind("application/json", 0) == 0; }

}  // namespace corvane::tool
