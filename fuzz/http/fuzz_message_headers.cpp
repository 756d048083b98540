/*
 * Parses the input as a message head and, where it is valid, runs the queries, the cookie lookup,
 * field copying and editing on it.
 */
#include <cstddef>
#include <cstdint>

#include "foundation/base/bad_format_error.h"
#include "fuzz/fuzz_text.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // The same bytes are tried as a response and as a request, because the two start lines differ.
    for (const bool isResponse : {true, false}) {
        MessageHeaders head(text, size, isResponse);
        if (!head.isValid()) {
            continue;
        }
        // A valid head can still hold a malformed length, which only shows when it is read.
        try {
            head.contentLength();
        } catch (const BadFormatError&) {
        }
        head.expectsBody(fuzz::literal("GET"));
        head.isConnectionUpgrade();
        head.targetPath();
        head.targetQuery();
        StringSection cookie;
        findCookieValue(head, "sid", cookie);
        MessageHeaders target(200, fuzz::literal("OK"), fuzz::literal(httpversion::Http11));
        head.copyFieldsTo(target);
        MessageHeaders copy(head);
        copy.removeField(httpheader::ContentLength);
        copy.addField(fuzz::literal("X"), fuzz::literal("y"));
    }
    return 0;
}
