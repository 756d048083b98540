// The host's CRC-32 in the C ABI.
#include "bridge/abi/abi_guard.h"
#include "bridge/context/crc32.h"

using namespace quorvel;
using namespace quorvel::abi;

// Keeps the running checksum between calls, so a host can feed its data in pieces.
struct tarvo_crc32 {
    Crc32 crc;
};

extern "C" {

tarvo_status tarvo_crc32_new(tarvo_crc32** crc, char** message) {
    return guarded("tarvo_crc32_new", message, [&] { *required(crc, "crc") = new tarvo_crc32; });
}

void tarvo_crc32_delete(tarvo_crc32* crc) {
    delete crc;
}

// Continues from the bytes of earlier calls, so the order of the calls matters.
tarvo_status tarvo_crc32_update(tarvo_crc32* crc, const uint8_t* bytes, size_t length,
                                char** message) {
    return guarded("tarvo_crc32_update", message, [&] {
        auto& target = *required(crc, "crc");
        // With a length of 0, `bytes` may be null and the checksum stays as it is.
        if (length > 0) {
            required(bytes, "bytes");
            target.crc.update(bytes, bytes + length);
        }
    });
}

// Reads through a const handle, so a host can ask for the value between updates.
tarvo_status tarvo_crc32_value(const tarvo_crc32* crc, uint32_t* value, char** message) {
    return guarded("tarvo_crc32_value", message,
                   [&] { *required(value, "value") = required(crc, "crc")->crc.get(); });
}

}  // extern "C"
