#pragma once

#include <string>

#include "platform/win32/dynamic_library.h"

namespace quorvel {

// Owns one loaded system library.
class DynamicLibrary {
public:
    // Throws std::runtime_error "Failed to load dynamic library: <name>".
    explicit DynamicLibrary(const std::string& name);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Throws std::logic_error "Library not loaded" or std::runtime_error
    // "Dynamic library function not found".
    void* function(const std::string& name) const;

private:
    win32::HMODULE module_ = nullptr;
};

}  // namespace quorvel
