// The update client's claim on a port: a process-wide, per-port try-lock, with names compared by
// the ordinal case rule of port names. A job runs only while it holds the claim on its port.
#pragma once

#include <string>

namespace corvane::update {

class PortClaim {
public:
    // Tries to claim `port`; Held() says whether it succeeded.
    explicit PortClaim(std::string port);
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    bool Held() const noexcept { return held_; }

private:
    std::string port_;
    bool held_;
};

}  // namespace corvane::update
