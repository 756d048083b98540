/*
 * Makes named exports fail on request and copies error text out to C callers. Injected failures
 * sit in one mutex-guarded map shared by the whole process. guarded() consults it before running
 * the body, so an injected failure skips the body and comes back as TARVO_NATIVE_ERROR.
 */
#include "bridge/abi/abi_guard.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace quorvel::abi {
namespace {

struct Injected {
    std::string text;
    int remaining = 0;
};

struct InjectedFailures {
    std::mutex mutex;
    std::map<std::string, Injected, std::less<>> byFunction;
    // Lets every call skip the lock while no test has asked for a failure.
    std::atomic<bool> any{false};
};

InjectedFailures& injected() {
    static InjectedFailures failures;
    return failures;
}

}  // namespace

// The copy comes from strdup, so it must be released with free(), not delete.
void setMessage(char** message, const char* text) {
    if (message != nullptr) {
        *message = strdup(text == nullptr ? "" : text);
    }
}

void takeInjectedFailure(const char* function) {
    auto& failures = injected();
    if (!failures.any.load(std::memory_order_acquire)) {
        return;
    }
    std::string text;
    {
        std::lock_guard lock(failures.mutex);
        auto found = failures.byFunction.find(function);
        if (found == failures.byFunction.end()) {
            return;
        }
        // Copied out first, because erase destroys the entry holding it.
        text = found->second.text;
        // With times = 2, the first call leaves 1 and the second erases the entry; both throw.
        if (--found->second.remaining == 0) {
            failures.byFunction.erase(found);
        }
        failures.any = !failures.byFunction.empty();
    }
    throw std::runtime_error(text);
}

void injectFailure(const std::string& function, const std::string& text, int times) {
    auto& failures = injected();
    std::lock_guard lock(failures.mutex);
    // Replaces any earlier text and count for the same function.
    failures.byFunction[function] = Injected{text, times};
    failures.any = true;
}

void clearInjectedFailures() {
    auto& failures = injected();
    std::lock_guard lock(failures.mutex);
    failures.byFunction.clear();
    failures.any = false;
}

}  // namespace quorvel::abi
