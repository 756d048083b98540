/*
 * Plays the part of the Windows loader with one built-in module that has one function.
 * LoadLibraryA hands out the address of that static record, so FreeLibrary has nothing to release
 * or count. Tests add names to sets guarded by one mutex, and because GetProcAddress looks there
 * at lookup time, hiding a function also affects a module handle obtained earlier.
 */
#include "platform/win32/dynamic_library.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

#include <pthread.h>
#include <strings.h>

namespace quorvel::win32 {

struct Module {
    const char* name;
    std::string_view function;
    FARPROC address;
};

namespace {

constexpr HRESULT kOk = 0;
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057L);
// Its address alone matters: it is the pseudo handle that GetCurrentThread returns and
// SetThreadDescription compares with.
int currentThreadToken;

Module kernelBase{"KernelBase.dll", "SetThreadDescription",
                  reinterpret_cast<FARPROC>(&SetThreadDescription)};

struct Hidden {
    std::mutex mutex;
    std::set<std::string> modules;
    std::set<std::string> functions;  // "module!function", module in lower case
};

Hidden& hidden() {
    static Hidden instance;
    return instance;
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
    if (name == nullptr || strcasecmp(name, kernelBase.name) != 0) {
        return nullptr;
    }
    std::lock_guard lock(hidden().mutex);
    return hidden().modules.count(lower(name)) ? nullptr : &kernelBase;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr || module->function != name) {
        return nullptr;
    }
    std::lock_guard lock(hidden().mutex);
    // The module part is lowered but the function part keeps its case, giving
    // "kernelbase.dll!SetThreadDescription"; hideFunction must build the same key.
    const std::string key = lower(module->name) + "!" + name;
    return hidden().functions.count(key) ? nullptr : module->address;
}

bool FreeLibrary(HMODULE module) {
    return module != nullptr;
}

HANDLE GetCurrentThread() {
    return &currentThreadToken;
}

HRESULT SetThreadDescription(HANDLE thread, const char16_t* description) {
    if (thread != GetCurrentThread() || description == nullptr) {
        return kInvalidArgument;
    }
    char name[16] = {};
    // Stops at 15 characters so that the last byte stays zero. Each UTF-16 unit outside ASCII
    // becomes one '?', so a surrogate pair gives two.
    for (size_t i = 0; i < sizeof(name) - 1 && description[i] != 0; ++i) {
        name[i] = description[i] < 0x80 ? static_cast<char>(description[i]) : '?';
    }
    const int error = pthread_setname_np(pthread_self(), name);
    return error == 0 ? kOk : static_cast<HRESULT>(0x80070000L | (error & 0xFFFF));
}

void hideModule(const std::string& module) {
    std::lock_guard lock(hidden().mutex);
    hidden().modules.insert(lower(module));
}

void hideFunction(const std::string& module, const std::string& function) {
    std::lock_guard lock(hidden().mutex);
    hidden().functions.insert(lower(module) + "!" + function);
}

void restoreHiddenModules() {
    std::lock_guard lock(hidden().mutex);
    hidden().modules.clear();
    hidden().functions.clear();
}

}  // namespace quorvel::win32
