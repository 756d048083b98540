#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The device's own big-endian encoding, kept apart from the engine's so that the
// two check each other.
namespace quorvel::testing::device {

using Bytes = std::vector<uint8_t>;

// The four letters of an object's type as the 32-bit value on the wire, and back.
uint32_t tagValue(const std::string& tag);
std::string tagText(uint32_t value);

// Appends big-endian fields to a byte vector.
class WireWriter {
public:
    explicit WireWriter(Bytes& out) : out_(out) {}

    void u8(uint64_t value) { put(value, 1); }
    void u16(uint64_t value) { put(value, 2); }
    void u32(uint64_t value) { put(value, 4); }
    void u64(uint64_t value) { put(value, 8); }
    void bytes(const Bytes& value) { out_.insert(out_.end(), value.begin(), value.end()); }
    // A 16-bit length, then the bytes.
    void string(const std::string& value);
    void blob(const Bytes& value);

    // Writes the type and a length to be filled by finishObject; returns the start.
    size_t beginObject(const std::string& tag);
    // The length becomes everything written since `start` plus `extra` (a sample's
    // payload that follows later).
    void finishObject(size_t start, uint64_t extra = 0);

private:
    void put(uint64_t value, int width);

    Bytes& out_;
};

// Reads big-endian fields from a byte range; a read past the end sets a sticky
// failure and yields 0 or empty from then on.
class WireReader {
public:
    WireReader(const uint8_t* begin, const uint8_t* end) : cursor_(begin), end_(end) {}

    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }
    void skip(size_t count);
    Bytes bytes(size_t count);
    std::string string();
    Bytes blob();

    bool good() const { return !failed_; }
    size_t remaining() const { return static_cast<size_t>(end_ - cursor_); }

private:
    uint64_t take(int width);
    bool claim(size_t count);

    const uint8_t* cursor_;
    const uint8_t* end_;
    bool failed_ = false;
};

}  // namespace quorvel::testing::device
