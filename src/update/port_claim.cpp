/*
 * Keeps one process-wide set of claimed port names behind a mutex; inserting a name claims it
 * without waiting, and the destructor removes it again.
 */
#include "update/port_claim.hpp"

#include <mutex>
#include <set>

#include "serial/port_text.hpp"

namespace corvane::update {

namespace {

struct Claims {
    std::mutex lock;
    std::set<std::string, serial::PortNameLess> held;
};

Claims& TheClaims() {
    static Claims claims;
    return claims;
}

}  // namespace

PortClaim::PortClaim(std::string port) : port_(std::move(port)) {
    Claims& c = TheClaims();
    std::lock_guard guard(c.lock);
    held_ = c.held.insert(port_).second;
}

PortClaim::~PortClaim() {
    // A failed claim must not erase the name, which belongs to another holder.
    if (!held_) return;
    Claims& c = TheClaims();
    std::lock_guard guard(c.lock);
    c.held.erase(port_);
}

}  // namespace corvane::update
