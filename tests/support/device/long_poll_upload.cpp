/*
 * Reads the body of one POST and passes its elements to the long-poll session. start joins the
 * request's body source to sink_, whose ready callback runs onBody for what has arrived; reader_
 * carries the parsing state from one call to the next. The request is held weakly because it owns
 * this object, and the session because it may end first.
 */
#include "tests/support/device/long_poll_upload.h"

#include <utility>
#include <vector>

#include "foundation/buffers/buffer_chain_cursor.h"
#include "http/message/web_response.h"
#include "tests/support/device/long_poll_session.h"

namespace quorvel::testing::device {

LongPollUpload::LongPollUpload(std::shared_ptr<Reactor> reactor,
                               const std::shared_ptr<WebRequest>& request,
                               std::weak_ptr<LongPollSession> session)
    : reactor_(std::move(reactor)), request_(request), session_(std::move(session)) {
    sink_->setReadyCallback(makeDelegate<&LongPollUpload::onBody>(this));
}

LongPollUpload::~LongPollUpload() {
    // sink_ is shared, so its callback, which holds a bare this, is cleared in case the sink lives
    // on.
    sink_->setReadyCallback(Delegate<void()>());
}

void LongPollUpload::start() {
    if (const auto request = request_.lock()) {
        connectPipeline(request->bodySource(), std::weak_ptr<BufferChainSink>(sink_), reactor_);
    }
}

void LongPollUpload::onBody() {
    std::vector<WebElementReader::Element> elements;
    bool good = true;
    if (sink_->hasInput()) {
        const BufferChainPtr chunk = sink_->element();
        for (BufferChainCursor cursor(*chunk.get()); !cursor.atEnd() && good;) {
            const MutableBuffer part = cursor.current();
            good = reader_.feed(static_cast<const uint8_t*>(part.data), part.size, elements);
            cursor.advance(part.size);
        }
    }
    const auto session = session_.lock();
    // Elements completed before a framing error are still delivered, ahead of the end below. If
    // the session is gone they are dropped, and the POST is answered all the same.
    for (WebElementReader::Element& element : elements) {
        if (session) {
            session->upstream(element.channel, std::move(element.object));
        }
    }
    if (!good) {
        if (session) {
            session->end("a POST broke the element framing: " + reader_.error());
        }
        answer(400, "Bad Request");
        return;
    }
    if (sink_->hasInput()) {
        sink_->discard();
    }
    // Tested after the chunk is used, as the last chunk and the end of the body can show up in the
    // same call.
    if (sink_->sourceFinished()) {
        answer(200, "OK");
    }
}

void LongPollUpload::answer(int status, const char* reason) {
    if (answered_) {
        return;
    }
    answered_ = true;
    if (const auto request = request_.lock()) {
        request->createResponse({static_cast<uint32_t>(status), reason}, StringSection())
            ->send(nullptr, 0);
    }
}

}  // namespace quorvel::testing::device
