#pragma once

namespace quorvel {

// A mutex shared between processes by name.
class NamedMutex {
public:
    virtual ~NamedMutex() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

}  // namespace quorvel
