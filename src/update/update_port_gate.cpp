#include "update/update_port_gate.hpp"

#include <mutex>
#include <set>

#include "common/errors.hpp"

namespace corvane::update {

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

}  // namespace

std::string PortKey(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    if (begin == end) throw ArgumentError("Missing port name.");
    std::string_view name = text.substr(begin, end - begin);
    if (name.size() >= 4 && name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
    return std::string(name);
}

InProcessPortGate& InProcessPortGate::Instance() {
    static InProcessPortGate gate;
    return gate;
}

void InProcessPortGate::Exclusive(const std::string& portName, const std::function<void()>& action) {
    static std::mutex lock;
    static std::set<std::string> held;
    const std::string key = Fold(portName);
    {
        std::lock_guard guard(lock);
        if (!held.insert(key).second) throw AbiError(5, "Port is reserved.");
    }
    struct Release {
        const std::string& key;
        ~Release() {
            std::lock_guard guard(lock);
            held.erase(key);
        }
    } release{key};
    action();
}

}  // namespace corvane::update
