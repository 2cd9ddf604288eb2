// How a firmware job claims its port against everything else in the process that may use it
// (connected devices, discoveries, other jobs). The client calls Exclusive(port, action); the
// process wires in the port registry. Until then InProcessPortGate keeps firmware jobs apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::update {

class IUpdatePortGate {
public:
    virtual ~IUpdatePortGate() = default;
    // The canonical name of a port given by the host: trimmed, without a leading \\.\ ; a blank
    // text is the argument error "Missing port name.".
    virtual std::string Key(std::string_view text) const = 0;
    // Runs `action` while the port is held for it alone; fails with PortReservedError
    // without running it when the port is taken.
    virtual void Exclusive(const std::string& portName, const std::function<void()>& action) = 0;
};

// The canonical port name (serial::CanonicalPortName).
std::string PortKey(std::string_view text);

// A process-wide set of held ports, compared ordinally without regard to case.
class InProcessPortGate final : public IUpdatePortGate {
public:
    static InProcessPortGate& Instance();
    std::string Key(std::string_view text) const override { return PortKey(text); }
    void Exclusive(const std::string& portName, const std::function<void()>& action) override;
};

}  // namespace corvane::update
