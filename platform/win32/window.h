#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Window classes and windows. There is no window system here: a window is a record
// the engine can create and destroy and the tests can inspect. Nothing is ever shown.
// Any thread; one lock guards the whole table.
namespace quorvel::win32 {

using HWND = void*;
using ATOM = uint16_t;
using HINSTANCE = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using LRESULT = intptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using WNDPROC = LRESULT (*)(HWND, uint32_t, WPARAM, LPARAM);

inline constexpr uint32_t CS_VREDRAW = 0x0001;
inline constexpr uint32_t CS_HREDRAW = 0x0002;
inline constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
// The stock resources' numbers (IDI_APPLICATION and IDC_ARROW share 32512).
inline constexpr uintptr_t IDI_APPLICATION = 32512;
inline constexpr uintptr_t IDC_ARROW = 32512;
inline constexpr int WHITE_BRUSH = 0;

struct WNDCLASSA {
    uint32_t style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    HICON hIcon = nullptr;
    HCURSOR hCursor = nullptr;
    HBRUSH hbrBackground = nullptr;
    const char* lpszMenuName = nullptr;
    const char* lpszClassName = nullptr;
};

LRESULT DefWindowProcW(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam);
HICON LoadIconW(HINSTANCE instance, uintptr_t resource);
HCURSOR LoadCursorW(HINSTANCE instance, uintptr_t resource);
void* GetStockObject(int object);

// Non-zero when the class is registered; fills `info` (its class name points into
// the table and stays valid while the class does).
int GetClassInfoA(HINSTANCE instance, const char* className, WNDCLASSA* info);
// 0 when the class exists already, has no name, or a failure was asked for.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
// Null when the class is not registered or a failure was asked for.
HWND CreateWindowExA(uint32_t exStyle, const char* className, const char* windowName,
                     uint32_t style, int x, int y, int width, int height, HWND parent, HMENU menu,
                     HINSTANCE instance, void* param);
// Non-zero when the window existed.
int DestroyWindow(HWND window);

// Test controls.
namespace testing {

struct ClassRecord {
    std::string name;
    uint32_t style = 0;
    WNDPROC procedure = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
};

struct WindowRecord {
    HWND handle = nullptr;
    std::string className;
    std::string title;
    uint32_t exStyle = 0;
    uint32_t style = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    HWND parent = nullptr;
};

enum class Call { RegisterClass, CreateWindow };

// The next `times` calls of `call` fail.
void failOn(Call call, int times = 1);
void clearFailures();
// How many times RegisterClassA has added a class of this name since the process began.
int registrations(const std::string& className);
std::vector<ClassRecord> classes();
// The windows that exist now, oldest first.
std::vector<WindowRecord> windows();

}  // namespace testing

}  // namespace quorvel::win32
