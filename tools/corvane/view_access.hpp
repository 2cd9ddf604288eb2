// Which requests corvane view answers: the Host and Origin headers it accepts (no DNS rebinding,
// no changes posted from another site).
#pragma once

#include <string>

namespace corvane::tool {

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
