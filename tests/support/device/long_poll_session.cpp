/*
 * Relays objects between a web client's requests and TCP connections to the device. Upward,
 * upstream finds or opens the channel's connection and sends the object on it; downward,
 * onDeviceBytes cuts the received bytes into objects, queueDown adds the channel prefix and
 * flushDown packs the queue into chunks for the GET body. downQueue_ and downBytes_ change
 * together and decide when the device connections are paused. The phase only moves forward: end
 * starts the shutdown and finish completes it once the queue is empty.
 */
#include "tests/support/device/long_poll_session.h"

#include <cstring>
#include <utility>

#include "foundation/buffers/buffer_chain.h"
#include "foundation/net/async_socket_factory.h"
#include "foundation/reactor/reactor.h"
#include "http/message/http_constants.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

namespace {

// A chain of exactly the bytes of `parts`, in order; empty when the allocator has
// no room.
BufferChainPtr chainOf(BufferChainAllocator& allocator, const std::deque<Bytes>& parts,
                       size_t count, size_t bytes) {
    BufferChain chain = allocator.allocate(bytes);
    if (chain.empty()) {
        return BufferChainPtr();
    }
    BufferHeader* partition = chain.first();
    size_t within = 0;
    for (size_t i = 0; i < count; ++i) {
        const Bytes& part = parts[i];
        for (size_t at = 0; at < part.size();) {
            // The step to the next partition waits until there is another byte to copy, so a chain
            // filled exactly to its end is not followed past its last partition. With partitions
            // of 4 and 6 bytes, a 7-byte part is copied as 4 and then 3.
            if (within == partition->size) {
                partition = partition->next;
                within = 0;
            }
            const size_t step = std::min(part.size() - at, size_t{partition->size} - within);
            std::memcpy(partition->data() + within, part.data() + at, step);
            at += step;
            within += step;
        }
    }
    return BufferChainPtr(chain);
}

}  // namespace

LongPollSession::LongPollSession(std::shared_ptr<Reactor> reactor,
                                 std::shared_ptr<AsyncSocketFactory> sockets,
                                 std::shared_ptr<BufferChainAllocator> allocator,
                                 SocketAddress device, WebLog& log, std::string name,
                                 std::function<void()> ended)
    : reactor_(std::move(reactor)),
      sockets_(std::move(sockets)),
      allocator_(std::move(allocator)),
      device_(std::move(device)),
      log_(log),
      name_(std::move(name)),
      ended_(std::move(ended)) {
    downstream_.ready = makeDelegate<&LongPollSession::onDownstreamReady>(this);
    resetBufferChainSource(downstream_);
}

LongPollSession::~LongPollSession() {
    // The connections' callbacks hold a bare this, so they go first, while the queue and the other
    // members they use still exist.
    channels_.clear();
}

void LongPollSession::openDownstream(const std::shared_ptr<WebRequest>& get) {
    // Only the first GET is taken; a later one gets 409 and leaves the running stream alone.
    if (phase_ != Phase::AwaitingGet) {
        get->createResponse({409, "Conflict"}, StringSection())->send(nullptr, 0);
        return;
    }
    log_.add(name_ + " GET");
    get_ = get;
    response_ = get->createResponse(httpstatus::Ok, StringSection());
    response_->headers().addField(sectionOf("Content-Type"), sectionOf("application/ryx-stream"));
    response_->setNoCache();
    response_->start();
    connectPipeline(std::weak_ptr<BufferChainSource>(downstream_.source), response_->bodySink(),
                    reactor_);
    phase_ = Phase::Streaming;
}

void LongPollSession::upstream(int channelNumber, Bytes object) {
    if ((phase_ != Phase::AwaitingGet && phase_ != Phase::Streaming) || tagOf(object) == "noop") {
        return;
    }
    channel(channelNumber).device->send(std::move(object));
}

LongPollSession::Channel& LongPollSession::channel(int number) {
    const auto found = channels_.find(number);
    if (found != channels_.end()) {
        return found->second;
    }
    Channel& made = channels_[number];
    RelayEnd::Callbacks callbacks;
    callbacks.received = [this, number](const uint8_t* data, size_t size) {
        onDeviceBytes(number, data, size);
    };
    callbacks.ended = [this, number] {
        end("the device connection of channel " + std::to_string(number) + " ended");
    };
    made.device = std::make_unique<RelayEnd>(sockets_->createSocket(inet::IPv4, inet::Stream, 0),
                                             std::move(callbacks));
    made.device->connectAndStart(device_);
    // holdDevices reaches only the channels that exist when it is called, so one opened during a
    // hold has to be paused here.
    if (devicesHeld_) {
        made.device->pause();
    }
    log_.add(name_ + " channel " + std::to_string(number));
    return made;
}

void LongPollSession::closeChannel(int number) {
    log_.add(name_ + " close " + std::to_string(number));
    const auto found = channels_.find(number);
    if (found == channels_.end()) {
        return;
    }
    found->second.device->close();
    // Not here: the close may come from inside the connection's own callback.
    reactor_->post(token_, [this, number] { channels_.erase(number); });
}

void LongPollSession::onDeviceBytes(int number, const uint8_t* data, size_t size) {
    Channel& from = channels_.at(number);
    std::vector<WebElementReader::Element> objects;
    const bool good = from.reader.feed(data, size, objects);
    // Objects completed before a break are still queued, and only then does the session end. end
    // clears the channels in a later reactor task, so the reference stays valid for reading the
    // error.
    for (const WebElementReader::Element& object : objects) {
        queueDown(number, object.object);
    }
    if (!good) {
        end("the device sent a broken stream on channel " + std::to_string(number) + ": " +
            from.reader.error());
    }
}

void LongPollSession::queueDown(int number, const Bytes& object) {
    Bytes element;
    element.reserve(object.size() + WebElementReader::kPrefixBytes);
    // Channel 0 goes out without a prefix; an object of channel 2 follows the mark, 0, 0, 2.
    if (number != 0) {
        element = {WebElementReader::kPrefixMark, 0, 0, static_cast<uint8_t>(number)};
    }
    element.insert(element.end(), object.begin(), object.end());
    downBytes_ += element.size();
    downQueue_.push_back(std::move(element));
    // Done before the flush, which can lift the hold in the same call if the queue drains below
    // half the mark.
    if (downBytes_ >= kHighWaterBytes) {
        holdDevices(true);
    }
    flushDown();
}

void LongPollSession::flushDown() {
    const std::shared_ptr<BufferChainSource>& source = downstream_.source;
    while (response_ && !downQueue_.empty() && source->canSend()) {
        size_t count = 0;
        size_t bytes = 0;
        // The size is tested before each element is added, so the last one may go past the limit:
        // elements of 100 KiB go out three at a time, 300 KiB against 256.
        while (count < downQueue_.size() && (count == 0 || bytes < kChunkBytes)) {
            bytes += downQueue_[count++].size();
        }
        BufferChainPtr chunk = chainOf(*allocator_, downQueue_, count, bytes);
        if (!chunk) {
            end("no buffers for the downstream");
            return;
        }
        downQueue_.erase(downQueue_.begin(), downQueue_.begin() + static_cast<ptrdiff_t>(count));
        downBytes_ -= bytes;
        source->trySend(std::move(chunk));
    }
    // Devices are paused at 4 MiB and resumed below 2 MiB; the gap keeps them from being switched
    // at every chunk.
    if (devicesHeld_ && downBytes_ < kHighWaterBytes / 2) {
        holdDevices(false);
    }
    if (phase_ == Phase::Ending && downQueue_.empty()) {
        finish();
    }
}

void LongPollSession::onDownstreamReady() {
    if (downstream_.source->error() != 0) {
        // end does nothing if the session is already ending, so the queue is emptied and finish
        // called here as well; objects left over would keep flushDown from finishing.
        end("the GET connection failed");
        downQueue_.clear();
        downBytes_ = 0;
        finish();
        return;
    }
    flushDown();
}

void LongPollSession::holdDevices(bool hold) {
    devicesHeld_ = hold;
    for (auto& [number, open] : channels_) {
        if (hold) {
            open.device->pause();
        } else {
            open.device->resume();
        }
    }
}

void LongPollSession::end(const std::string& why) {
    if (phase_ == Phase::Ending || phase_ == Phase::Ended) {
        return;
    }
    log_.add(name_ + " ended: " + why);
    const bool streaming = phase_ == Phase::Streaming;
    // Set before the connections close: a close that reports back through the ended callback then
    // returns at the check above.
    phase_ = Phase::Ending;
    for (auto& [number, open] : channels_) {
        open.device->close();
    }
    // Not here: the end may come from inside a connection's own callback.
    reactor_->post(token_, [this] { channels_.clear(); });
    // Without a GET to carry the queue, it is dropped and flushDown finishes at once; with one,
    // finish waits until the queue has gone out.
    if (!streaming) {
        downQueue_.clear();
        downBytes_ = 0;
    }
    flushDown();
}

void LongPollSession::finish() {
    if (phase_ == Phase::Ended) {
        return;
    }
    phase_ = Phase::Ended;
    downstream_.source->finish();
    // The copy keeps the function alive through the call even if the callee lets go of this
    // session.
    const auto ended = ended_;
    if (ended) {
        ended();
    }
}

}  // namespace quorvel::testing::device
