#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quorvel {

// A map from track id to T for the ids 1 to maxKey. The slots grow to the highest
// id entered and never shrink until clear(). Reactor thread only.
template <typename T>
class TrackTable {
public:
    static constexpr int32_t kDefaultMaxKey = 32;

    explicit TrackTable(int32_t maxKey = kDefaultMaxKey) : maxKey_(maxKey) {}

    bool inRange(int32_t id) const { return id >= 1 && id <= maxKey_; }

    // Throws std::out_of_range "Key out of range" outside 1 to maxKey and
    // std::logic_error "Key already exists" for a used slot.
    T& insert(int32_t id) {
        if (!inRange(id)) {
            throw std::out_of_range("Key out of range");
        }
        if (slots_.size() < static_cast<size_t>(id)) {
            slots_.resize(static_cast<size_t>(id));
        }
        Slot& slot = slots_[static_cast<size_t>(id) - 1];
        if (slot.used) {
            throw std::logic_error("Key already exists");
        }
        slot = Slot{true, id, T()};
        ++count_;
        return slot.value;
    }

    T& getOrInsert(int32_t id) {
        if (T* found = find(id)) {
            return *found;
        }
        return insert(id);
    }

    // Never throws.
    T* find(int32_t id) {
        if (id < 1 || static_cast<size_t>(id) > slots_.size()) {
            return nullptr;
        }
        Slot& slot = slots_[static_cast<size_t>(id) - 1];
        return slot.used ? &slot.value : nullptr;
    }

    void clear() {
        slots_.clear();
        count_ = 0;
    }

    uint64_t size() const { return count_; }

private:
    struct Slot {
        bool used = false;
        int32_t id = 0;
        T value{};
    };

    std::vector<Slot> slots_;
    int32_t maxKey_;
    uint64_t count_ = 0;
};

}  // namespace quorvel
