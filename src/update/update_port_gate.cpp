/*
 * Claims a port by keeping its name in one process-wide set while an action runs; a second claim
 * on the same name fails at once instead of waiting.
 */
#include "update/update_port_gate.hpp"

#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "common/scope_exit.hpp"
#include "serial/port_text.hpp"

namespace corvane::update {

std::string PortKey(std::string_view text) {
    return serial::CanonicalPortName(text);
}

InProcessPortGate& InProcessPortGate::Instance() {
    static InProcessPortGate gate;
    return gate;
}

void InProcessPortGate::Exclusive(const std::string& portName, const std::function<void()>& action) {
    static std::mutex lock;
    static std::set<std::string, serial::PortNameLess> held;
    const std::string& key = portName;
    {
        std::lock_guard guard(lock);
        if (!held.insert(key).second) throw PortReservedError();
    }
    // Built only after the insert succeeded, so a refused claim cannot erase the holder's entry,
    // and run even when the action throws.
    const ScopeExit release([&key] {
        std::lock_guard guard(lock);
        held.erase(key);
    });
    action();
}

}  // namespace corvane::update
