/*
 * Creates hidden windows of one window class shared by the whole process. The constructor
 * registers the class first, because CreateWindowExA looks it up by name, and throws if either
 * step fails. A constructor that throws runs no destructor, so DestroyWindow gets a handle that
 * was really created.
 */
#include "bridge/context/dummy_window.h"

#include <mutex>
#include <stdexcept>

namespace quorvel {
namespace {

// Registration is checked and done under one lock, so that two contexts made at
// once on two threads register the class once.
std::mutex& registrationMutex() {
    // A function-local static is initialised once, on first use, even when several threads arrive
    // together.
    static std::mutex mutex;
    return mutex;
}

void registerClassOnce() {
    std::lock_guard lock(registrationMutex());
    win32::WNDCLASSA existing;
    // Non-zero means an earlier window already registered the class, which is left registered when
    // windows go.
    if (win32::GetClassInfoA(nullptr, DummyWindow::kClassName, &existing) != 0) {
        return;
    }
    win32::WNDCLASSA windowClass;
    windowClass.style = win32::CS_HREDRAW | win32::CS_VREDRAW;
    windowClass.lpfnWndProc = win32::DefWindowProcW;
    windowClass.hIcon = win32::LoadIconW(nullptr, win32::IDI_APPLICATION);
    windowClass.hCursor = win32::LoadCursorW(nullptr, win32::IDC_ARROW);
    windowClass.hbrBackground =
        static_cast<win32::HBRUSH>(win32::GetStockObject(win32::WHITE_BRUSH));
    windowClass.lpszClassName = DummyWindow::kClassName;
    if (win32::RegisterClassA(&windowClass) == 0) {
        throw std::runtime_error("Failed to register dummy window class");
    }
}

}  // namespace

DummyWindow::DummyWindow(int width, int height) {
    registerClassOnce();
    // The style has no WS_VISIBLE and nothing calls ShowWindow, so the window stays hidden.
    handle_ = win32::CreateWindowExA(0, kClassName, kClassName, win32::WS_OVERLAPPEDWINDOW, 0, 0,
                                     width, height, nullptr, nullptr, nullptr, nullptr);
    if (handle_ == nullptr) {
        throw std::runtime_error("Failed to create dummy window");
    }
}

DummyWindow::~DummyWindow() {
    win32::DestroyWindow(handle_);
}

}  // namespace quorvel
