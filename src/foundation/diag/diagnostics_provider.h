#pragma once

#include "foundation/base/time.h"
#include "foundation/diag/json_builder.h"

namespace quorvel {

// A component that can describe its state for the diagnostics file. The walk runs
// on the reactor thread under the reactor lock.
class DiagnosticsProvider {
public:
    virtual ~DiagnosticsProvider() = default;
    // Writes the component's state as members of the builder's current value.
    virtual void writeDiagnostics(JsonBuilder& builder) = 0;
};

namespace diag {

// A time as text with microseconds ("%04d-%02d-%02d %02d:%02d:%02d.%06d").
inline JsonBuilder& addField(JsonBuilder& builder, const char* name, const Time& time) {
    return builder.addField(name, time.toString(timefmt::Microseconds));
}

}  // namespace diag
}  // namespace quorvel
