#include "platform/dsound/stand_in_state.h"

#include <ctime>

namespace quorvel::dsound::detail {
namespace {

int64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

StandInState& state() {
    static StandInState instance;
    return instance;
}

std::optional<HRESULT> injectedFailure(Call call) {
    auto& failures = state().failures;
    const auto found = failures.find(call);
    if (found == failures.end()) {
        return std::nullopt;
    }
    const HRESULT result = found->second.result;
    // A count of 2 drops to 1, then to 0 and is erased; an initial 0 skips this and stays.
    if (found->second.remaining > 0 && --found->second.remaining == 0) {
        failures.erase(found);
    }
    return result;
}

int64_t clockNow() {
    return state().clock ? state().clock() : monotonicMicros();
}

}  // namespace quorvel::dsound::detail
