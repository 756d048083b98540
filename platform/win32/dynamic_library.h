#pragma once

#include <string>

// Loading system libraries by name and finding their functions. The engine only
// looks up functions that newer systems add (SetThreadDescription), so the stand-in
// knows a small table of built-in modules; a test can hide a function or a whole
// module to exercise the path where the system lacks it.
namespace quorvel::win32 {

struct Module;
using HMODULE = Module*;
using FARPROC = void*;
using HANDLE = void*;
using HRESULT = long;

// Module names compare without regard to case, as on Windows. Returns null when the
// module is unknown or hidden.
HMODULE LoadLibraryA(const char* name);
// Null when the module has no such function or it is hidden.
FARPROC GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// A pseudo handle meaning "the calling thread".
HANDLE GetCurrentThread();
// Names the thread (pthread_setname_np; Linux keeps the first 15 characters).
// Only the calling thread's pseudo handle is accepted.
HRESULT SetThreadDescription(HANDLE thread, const char16_t* description);

// Test controls: make a module or one of its functions look absent, and undo it.
void hideModule(const std::string& module);
void hideFunction(const std::string& module, const std::string& function);
void restoreHiddenModules();

}  // namespace quorvel::win32
