// The test controls of the C ABI: injected failures, the stand-ins' failures and
// records, native calls of managed callbacks and log lines from native threads.
#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/native_delegate_adapter.h"
#include "bridge/abi/tarvo_testing_abi.h"
#include "bridge/context/dummy_window.h"
#include "foundation/log/logger.h"
#include "platform/d3d9/direct3d_testing.h"
#include "platform/dsound/sound_controls.h"
#include "platform/win32/window.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// The top bit is set, which marks a failure in an HRESULT. It is the result that
// tarvo_testing_fail_sound_device gives to the failing Create calls.
constexpr dsound::HRESULT kNoSoundDevice = static_cast<dsound::HRESULT>(0x88780078u);

// Calls the adapter's callback on the current thread, in the signature that `form` selects. Form 0
// ignores `argument`, form 1 passes it unchanged and form 2 narrows it to a bool, so 0 arrives as
// false and 5 as true. Any other form throws before a callback is called.
void callDelegate(const tarvo_delegate_adapter* adapter, int32_t form, uint32_t argument) {
    switch (form) {
        case 0:
            voidDelegate(adapter)();
            break;
        case 1:
            unsignedDelegate(adapter)(argument);
            break;
        case 2:
            boolDelegate(adapter)(argument != 0);
            break;
        default:
            throw ArgumentError("Unknown delegate form");
    }
}

}  // namespace

extern "C" {

// Logger and text are prepared on the calling thread, inside the guard; only the level check and
// the write run on the new thread. That thread uses both by reference, so the join has to come
// before they go out of scope.
tarvo_status tarvo_testing_log_on_new_thread(const char* channel, int32_t level, const char* text,
                                             char** message) {
    return guarded("tarvo_testing_log_on_new_thread", message, [&] {
        const Logger logger(required(channel, "channel"));
        const std::string line(required(text, "text"));
        std::thread([&] {
            if (logger.isEnabled(level)) {
                logger.write(level, line);
            }
        }).join();
    });
}

// With `times` at zero or below it clears the injected failures and looks at neither `function`
// nor `text`, so both may then be null.
tarvo_status tarvo_testing_fail_call(const char* function, const char* text, int32_t times,
                                     char** message) {
    return guarded("tarvo_testing_fail_call", message, [&] {
        if (times <= 0) {
            clearInjectedFailures();
            return;
        }
        injectFailure(required(function, "function"), required(text, "text"), times);
    });
}

tarvo_status tarvo_testing_call_delegate(const tarvo_delegate_adapter* adapter, int32_t form,
                                         uint32_t argument, int32_t onNewThread, char** message) {
    return guarded("tarvo_testing_call_delegate", message, [&] {
        required(adapter, "adapter");
        if (onNewThread == 0) {
            callDelegate(adapter, form, argument);
            return;
        }
        // An exception that left the thread's function would end the process through
        // std::terminate. It is carried over in this pointer and thrown again on the calling
        // thread, where the guard is.
        std::exception_ptr failure;
        std::thread thread([&] {
            try {
                callDelegate(adapter, form, argument);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        thread.join();
        // Read only after the join, so the two threads need no lock for it. It is still null when
        // the callback returned normally.
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
}

tarvo_status tarvo_testing_dummy_windows(int32_t* windows, int32_t* registrations, char** message) {
    return guarded("tarvo_testing_dummy_windows", message, [&] {
        // Kept in a variable so that begin and end belong to the same list; two separate calls
        // could give iterators of different lists.
        auto all = win32::testing::windows();
        *required(windows, "windows") =
            static_cast<int32_t>(std::count_if(all.begin(), all.end(), [](const auto& window) {
                return window.className == DummyWindow::kClassName;
            }));
        *required(registrations, "registrations") =
            win32::testing::registrations(DummyWindow::kClassName);
    });
}

tarvo_status tarvo_testing_set_video_adapters(int32_t count, int32_t unreadable, char** message) {
    return guarded("tarvo_testing_set_video_adapters", message, [&] {
        // A negative count becomes 0 before the cast; without the clamp, -1 would turn into
        // 4294967295 adapters.
        d3d9::testing::setAdapters(static_cast<uint32_t>(std::max(count, 0)), unreadable);
    });
}

tarvo_status tarvo_testing_fail_sound_device(int32_t times, char** message) {
    return guarded("tarvo_testing_fail_sound_device", message, [&] {
        // Clearing names no call, while the failure set below applies to Create alone.
        if (times <= 0) {
            dsound::clearFailures();
            return;
        }
        dsound::failCall(dsound::Call::Create, kNoSoundDevice, times);
    });
}

}  // extern "C"
