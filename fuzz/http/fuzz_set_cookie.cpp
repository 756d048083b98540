/*
 * Stores the input's cookies as if a response from its URL had set them, then asks the same store
 * for the cookies of a request to that URL.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/base/time_provider.h"
#include "fuzz/fuzz_text.h"
#include "http/cookies/memory_cookie_store.h"
#include "http/message/http_constants.h"
#include "http/message/message_headers.h"

using namespace quorvel;

namespace {

// A constant clock makes expiry decisions repeat exactly for the same input.
class FixedClock : public TimeProvider {
public:
    Time now() override { return Time::fromSeconds(1'700'000'000); }
    SteadyTime steadyNow() override { return SteadyTime(); }
};

}  // namespace

// Input: a URL line, then one Set-Cookie value per line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t firstBreak = input.find('\n');
    const std::string url = input.substr(0, firstBreak);
    MessageHeaders response(200, fuzz::literal("OK"), fuzz::literal(httpversion::Http11));
    // Without a line break the whole input is the URL and no cookie is added.
    size_t start = firstBreak == std::string::npos ? input.size() : firstBreak + 1;
    while (start < input.size()) {
        // The minimum turns npos into the input's end: for "u\na\nb", the values are [2, 3) and
        // [4, 5), then start becomes 6 and the loop ends.
        const size_t end = std::min(input.find('\n', start), input.size());
        const std::string value = input.substr(start, end - start);
        if (value.find('\r') == std::string::npos) {
            response.addField(fuzz::literal(httpheader::SetCookie), StringSection(value, 0));
        }
        start = end + 1;
    }
    MemoryCookieStore store(std::make_shared<FixedClock>());
    store.storeCookies(url, response);
    MessageHeaders request(fuzz::literal("GET"), fuzz::literal("/"),
                           fuzz::literal(httpversion::Http11));
    store.addCookies(url, request, true);
    return 0;
}
