/*
 * Keeps window classes and windows as records in one process-wide table behind one mutex. A class
 * must be registered before CreateWindowExA accepts its name; the window record then stays until
 * DestroyWindow removes it by handle. The testing functions work on the same table: they read
 * copies of the records and set failure counts that registration and creation use up.
 */
#include "platform/win32/window.h"

#include <cstring>
#include <map>
#include <mutex>

namespace quorvel::win32 {
namespace {

struct WindowTable {
    std::mutex mutex;
    std::vector<testing::ClassRecord> classes;
    std::vector<testing::WindowRecord> windows;
    std::map<std::string, int> registrations;
    std::map<testing::Call, int> failures;
    uintptr_t nextHandle = 0x1000;
};

WindowTable& table() {
    static WindowTable instance;
    return instance;
}

// With the table's lock held.
bool takeFailure(WindowTable& t, testing::Call call) {
    auto found = t.failures.find(call);
    if (found == t.failures.end() || found->second == 0) {
        return false;
    }
    // A used-up count stays in the map as zero. After failOn(call, 2) two calls fail and the third
    // goes through.
    --found->second;
    return true;
}

// Compares names exactly, including case. The result points into the vector, so callers use it
// while they hold the lock.
const testing::ClassRecord* findClass(const WindowTable& t, const char* name) {
    for (const auto& record : t.classes) {
        if (record.name == name) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace

LRESULT DefWindowProcW(HWND, uint32_t, WPARAM, LPARAM) {
    return 0;
}

// Stock resources are identified by their numbers; nothing is loaded.
HICON LoadIconW(HINSTANCE, uintptr_t resource) {
    return reinterpret_cast<HICON>(resource);
}

HCURSOR LoadCursorW(HINSTANCE, uintptr_t resource) {
    return reinterpret_cast<HCURSOR>(resource);
}

void* GetStockObject(int object) {
    // The offset keeps a handle from being null: WHITE_BRUSH is 0 and gives 0x100.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(object) + 0x100);
}

int GetClassInfoA(HINSTANCE, const char* className, WNDCLASSA* info) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    const auto* record = className == nullptr ? nullptr : findClass(t, className);
    if (record == nullptr) {
        return 0;
    }
    // A null `info` is allowed and makes this a plain test of whether the class exists.
    if (info != nullptr) {
        *info = WNDCLASSA{};
        info->style = record->style;
        info->lpfnWndProc = record->procedure;
        info->hIcon = record->icon;
        info->hCursor = record->cursor;
        info->hbrBackground = record->background;
        info->lpszClassName = record->name.c_str();
    }
    return 1;
}

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // takeFailure stands last because it changes the count: a call that is refused anyway, for a
    // missing or repeated name, does not use up a failure a test asked for.
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
        findClass(t, windowClass->lpszClassName) != nullptr ||
        takeFailure(t, testing::Call::RegisterClass)) {
        return 0;
    }
    t.classes.push_back({windowClass->lpszClassName, windowClass->style, windowClass->lpfnWndProc,
                         windowClass->hIcon, windowClass->hCursor, windowClass->hbrBackground});
    ++t.registrations[windowClass->lpszClassName];
    // The class is already in the vector, so the first one gets 0xC001. The result must not be 0,
    // which means failure.
    return static_cast<ATOM>(0xC000 + t.classes.size());
}

HWND CreateWindowExA(uint32_t exStyle, const char* className, const char* windowName,
                     uint32_t style, int x, int y, int width, int height, HWND parent, HMENU,
                     HINSTANCE, void*) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (className == nullptr || findClass(t, className) == nullptr ||
        takeFailure(t, testing::Call::CreateWindow)) {
        return nullptr;
    }
    // Handles run 0x1000, 0x1010 and so on and are not reused, so the handle of a destroyed window
    // does not match a later one.
    auto* handle = reinterpret_cast<HWND>(t.nextHandle);
    t.nextHandle += 0x10;
    t.windows.push_back({handle, className, windowName == nullptr ? "" : windowName, exStyle, style,
                         x, y, width, height, parent});
    return handle;
}

int DestroyWindow(HWND window) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (auto it = t.windows.begin(); it != t.windows.end(); ++it) {
        if (it->handle == window) {
            // Erasing invalidates the iterator, so the function returns at once.
            t.windows.erase(it);
            return 1;
        }
    }
    return 0;
}

namespace testing {

void failOn(Call call, int times) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.failures[call] = times;
}

void clearFailures() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.failures.clear();
}

int registrations(const std::string& className) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto found = t.registrations.find(className);
    return found == t.registrations.end() ? 0 : found->second;
}

std::vector<ClassRecord> classes() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Returns a copy made under the lock, which the caller can walk while other threads change the
    // table.
    return t.classes;
}

std::vector<WindowRecord> windows() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.windows;
}

}  // namespace testing

}  // namespace quorvel::win32
