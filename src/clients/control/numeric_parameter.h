#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/log/logger.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// The whole text is one decimal integer of T: at most one sign ("+", or "-" when
// T is signed or the value is 0), then at least one digit, and nothing else; no
// spaces. A value outside T fails.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    static_assert(std::is_integral_v<T>);
    using Magnitude = std::make_unsigned_t<T>;
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || negative)) {
        text.remove_prefix(1);
    }
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) {
        return std::nullopt;
    }
    Magnitude magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr Magnitude kLargest = static_cast<Magnitude>(std::numeric_limits<T>::max());
    if (!negative) {
        return magnitude <= kLargest ? std::optional<T>(static_cast<T>(magnitude)) : std::nullopt;
    }
    constexpr Magnitude kLargestNegated = std::is_signed_v<T> ? kLargest + 1 : 0;
    if (magnitude > kLargestNegated) {
        return std::nullopt;
    }
    return static_cast<T>(static_cast<Magnitude>(Magnitude(0) - magnitude));
}

namespace detail {
template <typename T>
constexpr const char* integerTypeName() {
    if constexpr (std::is_same_v<T, int32_t>) {
        return "a signed 32-bit";
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return "an unsigned 32-bit";
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return "a signed 64-bit";
    } else {
        static_assert(std::is_same_v<T, uint64_t>);
        return "an unsigned 64-bit";
    }
}

void logMalformedParameter(const ControlMessage& message, const std::string& key,
                           const std::string& value, const char* typeName, const Logger& logger,
                           std::string_view logTag);
}  // namespace detail

// A numeric parameter of a received message: 0 when the key is absent, its value
// when the text is a decimal integer of T. Anything else is logged at NOTICE on the
// caller's channel, naming the key, and yields nothing: the caller drops the
// message and goes on with the next one.
template <typename T>
std::optional<T> readNumericParameter(const ControlMessage& message, const std::string& key,
                                      const Logger& logger, std::string_view logTag) {
    const auto found = message.parameters.find(key);
    if (found == message.parameters.end()) {
        return T(0);
    }
    std::optional<T> value = parseDecimal<T>(found->second);
    if (!value) {
        detail::logMalformedParameter(message, key, found->second, detail::integerTypeName<T>(),
                                      logger, logTag);
    }
    return value;
}

}  // namespace quorvel::ryx
