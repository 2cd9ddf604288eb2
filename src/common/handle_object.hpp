// Base of every object that the host can name through a handle. It sits in common/ so that the
// layers that define such objects (device connections, packages, reports) need not reach up into
// the boundary layer that keeps the handle table.
#pragma once

namespace corvane {

// Dispose runs once, after the object's handle entry is removed and outside the table lock.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    virtual void Dispose() noexcept {}
};

}  // namespace corvane
