// Reads arbitrary bytes as a request head the way the server does: the start line,
// the fields, the version and the body framing, then answers it.
#include <cstdint>
#include <memory>

#include "http/message/section_of.h"
#include "httpserver/server/http_connection_control.h"
#include "httpserver/server/http_request.h"

using namespace quorvel;

namespace {

class NullControl : public HttpConnectionControl {
public:
    void startResponse() override {}
    void abortResponse() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto control = std::make_shared<NullControl>();
    HttpRequest request(control, reinterpret_cast<const char*>(data), size, {}, {});
    if (!request.isValid()) {
        return 0;
    }
    static_cast<void>(request.expectsBody());
    static_cast<void>(clientProtocol(request));
    const auto response = request.createResponse(httpstatus::Ok, StringSection());
    response->headers().addField(sectionOf("X-Test"), request.headers().method());
    response->send("ok", 2);
    static_cast<void>(request.response()->hasMoreBody());
    return 0;
}
