/*
 * Ties a system library's lifetime to one object: the constructor loads it or throws, function()
 * looks up exports by name, and the destructor unloads it.
 */
#include "foundation/base/dynamic_library.h"

#include <stdexcept>

namespace quorvel {

DynamicLibrary::DynamicLibrary(const std::string& name)
    : module_(win32::LoadLibraryA(name.c_str())) {
    if (module_ == nullptr) {
        throw std::runtime_error("Failed to load dynamic library: " + name);
    }
}

DynamicLibrary::~DynamicLibrary() {
    if (module_ != nullptr) {
        win32::FreeLibrary(module_);
    }
}

// The returned address points into the loaded module, so callers must stop using it before this
// object is destroyed.
void* DynamicLibrary::function(const std::string& name) const {
    if (module_ == nullptr) {
        throw std::logic_error("Library not loaded");
    }
    void* address = win32::GetProcAddress(module_, name.c_str());
    if (address == nullptr) {
        throw std::runtime_error("Dynamic library function not found");
    }
    return address;
}

}  // namespace quorvel
