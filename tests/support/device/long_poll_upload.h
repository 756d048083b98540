#pragma once

#include <memory>
#include <string>

#include "foundation/buffers/buffer_chain_source.h"
#include "tests/support/device/web_element_reader.h"

namespace quorvel {
class Reactor;
class WebRequest;
}  // namespace quorvel

namespace quorvel::testing::device {

class LongPollSession;

// The body of one upstream POST of a long-poll session, read element by element as
// it arrives and handed to the session; answered 200 once the body is complete, 400
// (ending the session) when it breaks the element framing. Held by its request, so
// it lasts as long as the request does. Reactor thread only.
class LongPollUpload {
public:
    LongPollUpload(std::shared_ptr<Reactor> reactor, const std::shared_ptr<WebRequest>& request,
                   std::weak_ptr<LongPollSession> session);
    ~LongPollUpload();
    LongPollUpload(const LongPollUpload&) = delete;
    LongPollUpload& operator=(const LongPollUpload&) = delete;

    // Joins the request's body to this reader.
    void start();

private:
    void onBody();
    void answer(int status, const char* reason);

    std::shared_ptr<Reactor> reactor_;
    std::weak_ptr<WebRequest> request_;
    std::weak_ptr<LongPollSession> session_;
    std::shared_ptr<BufferChainSink> sink_ = std::make_shared<BufferChainSink>();
    WebElementReader reader_{true};
    bool answered_ = false;
};

}  // namespace quorvel::testing::device
