#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "bridge/abi/tarvo_abi.h"

namespace quorvel::abi {

// A caller's mistake at the boundary (a null or wrongly typed handle), reported
// as TARVO_ARGUMENT_ERROR rather than as a failure of the engine.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stores a copy of `text` for the caller in `*message` (when `message` is not null).
void setMessage(char** message, const char* text);
// Throws std::runtime_error with the injected text when a test asked the export
// named `function` to fail.
void takeInjectedFailure(const char* function);
void injectFailure(const std::string& function, const std::string& text, int times);
void clearInjectedFailures();

// Throws ArgumentError "Null argument: <name>" for a null pointer.
template <typename T>
T* required(T* pointer, const char* name) {
    if (pointer == nullptr) {
        throw ArgumentError(std::string("Null argument: ") + name);
    }
    return pointer;
}

// Runs one export's body, turning every exception into a status and a message.
template <typename Body>
tarvo_status guarded(const char* function, char** message, Body&& body) noexcept {
    if (message != nullptr) {
        *message = nullptr;
    }
    try {
        takeInjectedFailure(function);
        body();
        return TARVO_OK;
    } catch (const ArgumentError& e) {
        setMessage(message, e.what());
        return TARVO_ARGUMENT_ERROR;
    } catch (const std::exception& e) {
        setMessage(message, e.what());
        return TARVO_NATIVE_ERROR;
    } catch (...) {
        setMessage(message, "Unknown native exception");
        return TARVO_UNKNOWN_ERROR;
    }
}

}  // namespace quorvel::abi
