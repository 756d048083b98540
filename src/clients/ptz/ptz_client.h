#pragma once

#include <optional>

namespace quorvel {

// Steers the pan, tilt and zoom of one camera. An absent axis is not sent and not
// changed.
class PtzClient {
public:
    virtual ~PtzClient() = default;
    virtual void move(std::optional<double> pan, std::optional<double> tilt,
                      std::optional<double> zoom) = 0;
};

}  // namespace quorvel
