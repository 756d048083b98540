/*
 * Looks up SetThreadDescription at run time and uses it to name threads. A failed lookup is caught
 * and logged, leaving the pointer null, which turns naming into a no-op.
 */
#include "foundation/reactor/thread_naming.h"

#include "foundation/base/dynamic_library.h"
#include "foundation/log/logger.h"

namespace quorvel {
namespace {
const Logger logger("executils");
}

ThreadNamer::ThreadNamer() {
    try {
        library_ = std::make_unique<DynamicLibrary>("KernelBase.dll");
        setDescription_ =
            reinterpret_cast<SetThreadDescriptionFn>(library_->function("SetThreadDescription"));
    } catch (const std::exception& e) {
        logf(logger, log::Notice, "Couldn't find SetThreadDescription in kernelbase.dll: %s",
             e.what());
    }
}

ThreadNamer::~ThreadNamer() = default;

void ThreadNamer::nameCurrentThread(const std::string& name) const {
    if (setDescription_ == nullptr) {
        return;
    }
    // Widens char by char, which gives correct UTF-16 only for ASCII.
    const std::u16string wide(name.begin(), name.end());
    setDescription_(win32::GetCurrentThread(), wide.c_str());
}

void setThreadName(const std::string& name) {
    // Initialised once even when several threads arrive together, so the lookup is not repeated
    // for each thread.
    static const ThreadNamer namer;
    namer.nameCurrentThread(name);
}

}  // namespace quorvel
