// Reads arbitrary bytes as a request head the way the server does: the scanner
// looks for the head's end and checks its line framing, the same whichever way
// the bytes are split; then the start line, the fields, the version and the body
// framing are parsed, and the head is answered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/message/section_of.h"
#include "httpserver/server/http_connection_control.h"
#include "httpserver/server/http_request.h"
#include "httpserver/server/request_head_buffer.h"
#include "httpserver/server/request_head_scanner.h"

using namespace quorvel;

namespace {

class NullControl : public HttpConnectionControl {
public:
    void startResponse() override {}
    void abortResponse() override {}
};

void answer(const char* head, size_t size) {
    static const auto control = std::make_shared<NullControl>();
    HttpRequest request(control, head, size, {}, {});
    if (!request.isValid()) {
        return;
    }
    static_cast<void>(request.expectsBody());
    static_cast<void>(request.closeRequested());
    static_cast<void>(clientProtocol(request));
    const auto response = request.createResponse(httpstatus::Ok, StringSection());
    response->headers().addField(sectionOf("X-Test"), request.headers().method());
    response->send("ok", 2);
    static_cast<void>(request.response()->hasMoreBody());
}

// The first byte chooses where the bytes are split into two arrivals.
void scan(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    const size_t length = size - 1;
    const uint64_t max = RequestHeadBuffer::kBytes;
    RequestHeadScanner whole(max);
    const RequestHeadScanner::Result result = whole.scan(bytes, length);
    RequestHeadScanner pieces(max);
    pieces.scan(bytes, data[0] * length / 255);
    if (pieces.scan(bytes, length) != result || pieces.headLength() != whole.headLength() ||
        std::strcmp(pieces.error(), whole.error()) != 0 || whole.headLength() > length ||
        whole.headLength() > max) {
        std::abort();
    }
    if (result == RequestHeadScanner::Result::Complete) {
        answer(bytes, whole.headLength());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    answer(reinterpret_cast<const char*>(data), size);
    scan(data, size);
    return 0;
}
