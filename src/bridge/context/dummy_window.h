#pragma once

#include "platform/win32/window.h"

namespace quorvel {

// A hidden top-level window of the class "QvDummyWnd", the window that DirectSound
// and Direct3D devices are made for. The class is registered once per process; the
// window is destroyed with this object and never shown. Any thread.
class DummyWindow {
public:
    static constexpr const char* kClassName = "QvDummyWnd";

    // Throws std::runtime_error "Failed to register dummy window class" or "Failed to
    // create dummy window".
    DummyWindow(int width, int height);
    ~DummyWindow();
    DummyWindow(const DummyWindow&) = delete;
    DummyWindow& operator=(const DummyWindow&) = delete;

    win32::HWND handle() const { return handle_; }

private:
    win32::HWND handle_ = nullptr;
};

}  // namespace quorvel
