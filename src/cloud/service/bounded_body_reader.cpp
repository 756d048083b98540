/*
 * Collects a body that arrives in chunks through a pipeline, until it ends, fails or passes the
 * limit. onData appends each chunk and wakes the source for more, while onEnd reports the end of
 * the response. Both report through finish, which lets only the first outcome reach the handler.
 */
#include "cloud/service/bounded_body_reader.h"

#include "foundation/buffers/buffer_chain.h"
#include "http/client/web_client_response.h"
#include "http/message/message_headers.h"

namespace quorvel {

BoundedBodyReader::BoundedBodyReader(std::shared_ptr<Reactor> reactor, uint64_t limit,
                                     Handler handler)
    : reactor_(std::move(reactor)), limit_(limit), handler_(handler) {}

void BoundedBodyReader::start(const std::shared_ptr<WebClientResponse>& response,
                              StringSection requestMethod) {
    response_ = response;
    if (!response->headers().expectsBody(requestMethod) || response->isFinished()) {
        finish(Outcome::Complete, 0);
        return;
    }
    // The callbacks are set before the pipeline is connected, so that no chunk or end goes
    // unheard.
    sink_ = std::make_shared<DataSinkImpl<BufferChainPtr>>();
    sink_->setReadyCallback(makeDelegate<&BoundedBodyReader::onData>(this));
    response->setCompletionHandler(makeDelegate<&BoundedBodyReader::onEnd>(this));
    connectPipeline<BufferChainPtr>(response->bodySource(), sink_, reactor_);
}

void BoundedBodyReader::onData() {
    if (finished_ || !sink_->hasInput()) {
        return;
    }
    const BufferChainPtr chain = std::exchange(sink_->element(), BufferChainPtr());
    // Checked before copying: with a limit of 10 and 8 bytes held, a chunk of 3 gives 11 and
    // TooLarge, and text_ stays at 8. A body of exactly 10 is accepted.
    offeredSize_ = text_.size() + chain.size();
    if (offeredSize_ > limit_) {
        finish(Outcome::TooLarge, 0);
        return;
    }
    for (BufferHeader* part = chain.get()->first(); part != nullptr; part = part->next) {
        text_.append(reinterpret_cast<const char*>(part->data()), part->size);
    }
    sink_->wakeSource();
}

void BoundedBodyReader::onEnd(unsigned code) {
    finish(code == 0 ? Outcome::Complete : Outcome::Failed, code);
}

void BoundedBodyReader::finish(Outcome outcome, unsigned code) {
    if (finished_) {
        return;
    }
    // Set before the call, which comes last because the handler may drop the reader.
    finished_ = true;
    handler_(outcome, code);
}

}  // namespace quorvel
