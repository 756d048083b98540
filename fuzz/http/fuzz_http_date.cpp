/*
 * Parses the input as an HTTP date and formats the result again; BadFormatError is the only
 * exception tolerated.
 */
#include <cstddef>
#include <cstdint>

#include "foundation/base/bad_format_error.h"
#include "http/message/http_date.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    try {
        formatHttpDate(parseHttpDate(StringSection(text, text + size)));
    } catch (const BadFormatError&) {
    }
    return 0;
}
