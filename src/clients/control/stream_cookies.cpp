/*
 * Counts stream requests in 32 bits and matches them with the device's cookies in 16.
 */
#include "clients/control/stream_cookies.h"

namespace quorvel::ryx {
namespace {

uint16_t wireCookie(uint32_t cookie) {
    return static_cast<uint16_t>(cookie);
}

}  // namespace

uint32_t StreamCookies::nextRequest() {
    ++request_;
    // One extra step is enough: after 65536 comes 65537, which is 1 in 16 bits.
    if (wireCookie(request_) == 0) {
        ++request_;
    }
    return request_;
}

bool StreamCookies::samplesCount() const {
    // Before the first request both cookies are 0 and would match without the zero check.
    return wireCookie(incoming_) != 0 && wireCookie(incoming_) == wireCookie(request_);
}

bool StreamCookies::acceptsNoMoreData(uint32_t cookie) const {
    return wireCookie(cookie) == wireCookie(request_) ||
           wireCookie(cookie) == wireCookie(incoming_);
}

}  // namespace quorvel::ryx
