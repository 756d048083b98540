#pragma once

#include <memory>
#include <string>

#include "platform/win32/dynamic_library.h"

namespace quorvel {

class DynamicLibrary;

// Names threads through SetThreadDescription when the system has it; otherwise
// logs a notice once (at construction) and names nothing.
class ThreadNamer {
public:
    ThreadNamer();
    ~ThreadNamer();
    // Names the calling thread; the name is ASCII.
    void nameCurrentThread(const std::string& name) const;
    bool available() const { return setDescription_ != nullptr; }

private:
    using SetThreadDescriptionFn = win32::HRESULT (*)(win32::HANDLE, const char16_t*);
    std::unique_ptr<DynamicLibrary> library_;
    SetThreadDescriptionFn setDescription_ = nullptr;
};

// Names the calling thread, through one process-wide ThreadNamer made on first use.
void setThreadName(const std::string& name);

}  // namespace quorvel
