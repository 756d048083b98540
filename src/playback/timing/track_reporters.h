#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/media_types.h"

namespace quorvel {

// A strategy's track reporters: one per stream and media type, made on first request
// and kept until their stream is removed.
template <typename Reporter>
class TrackReporters {
public:
    // The reporter of `streamId` and `key`; `make` builds it the first time.
    template <typename Make>
    const std::shared_ptr<Reporter>& getOrMake(uint64_t streamId, mtype::MediaType key, Make make) {
        const auto found = std::find_if(reporters_.begin(), reporters_.end(), [&](const auto& r) {
            return r->streamId() == streamId && r->key() == key;
        });
        if (found != reporters_.end()) {
            return *found;
        }
        reporters_.push_back(make());
        return reporters_.back();
    }
    void removeStream(uint64_t streamId) {
        std::erase_if(reporters_, [&](const auto& r) { return r->streamId() == streamId; });
    }
    auto begin() const { return reporters_.begin(); }
    auto end() const { return reporters_.end(); }

private:
    std::vector<std::shared_ptr<Reporter>> reporters_;
};

}  // namespace quorvel
