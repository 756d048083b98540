/*
 * Splits the messages of one association among stream sockets and merges their sends back into it.
 * Reading is a loop: readNext issues one read into the single chunk buffer, onRead hands the bytes
 * to the socket of their stream and calls readNext again, until a ring lacks room or the
 * association ends. Sending is a separate loop of postSend, sendStep and onSent over one queue.
 */
#include "p2p/sctp/sctp_udp_stream_scheduler.h"

#include <cerrno>

#include <netinet/in.h>
#include <usrsctp.h>

#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "p2p/sctp/sctp_udp_socket.h"
#include "p2p/sctp/sctp_udp_stream_socket.h"

namespace quorvel {

namespace {

const Logger& schedulerLogger() {
    static const Logger logger("sctpudpstreamsched");
    return logger;
}

// The library reports no stream id before the first message; a chunk without one
// cannot be placed.
constexpr uint16_t kNoStream = 0xFFFF;

}  // namespace

SctpUdpStreamScheduler::SctpUdpStreamScheduler(std::shared_ptr<Reactor> reactor,
                                               std::shared_ptr<SctpUdpSocket> association,
                                               NewStreamHandler newStream)
    : reactor_(std::move(reactor)),
      association_(std::move(association)),
      newStream_(std::move(newStream)) {
    // The options come before the first read, so that the first chunk already arrives with the
    // receive information carrying its stream id.
    setOptions();
    readNext();
}

SctpUdpStreamScheduler::~SctpUdpStreamScheduler() {
    // The application may still hold these sockets. detach clears their pointer to this scheduler
    // and only posts completions, so no handler runs during the loop.
    for (const auto& [id, stream] : streams_) {
        stream->detach();
    }
}

void SctpUdpStreamScheduler::setOptions() {
    sctp_sndinfo defaults{};
    // SCTP carries the identifier without converting it, so the byte order is fixed here: 53 goes
    // out as the bytes 00 00 00 35 (hex).
    defaults.snd_ppid = htonl(kPayloadProtocolId);
    association_->setSockOpt(IPPROTO_SCTP, SCTP_DEFAULT_SNDINFO, &defaults, sizeof defaults);
    const int on = 1;
    association_->setSockOpt(IPPROTO_SCTP, SCTP_EXPLICIT_EOR, &on, sizeof on);
    association_->setSockOpt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
}

const char* SctpUdpStreamScheduler::nameOf(ReadState state) {
    switch (state) {
        case ReadState::Reading:
            return "Reading";
        case ReadState::Paused:
            return "Paused";
        case ReadState::Ended:
            return "Ended";
    }
    return "?";
}

void SctpUdpStreamScheduler::enqueue(uint16_t streamId, const ConstBuffer* buffers, size_t count,
                                     const AsyncSocket::SendHandler& handler) {
    SendEntry entry;
    entry.streamId = streamId;
    entry.buffers.assign(buffers, buffers + count);
    entry.handler = handler;
    queue_.push_back(std::move(entry));
    postSend();
}

void SctpUdpStreamScheduler::onRingDrained() {
    // In Reading a read already owns the chunk buffer and a second one would overwrite it; after
    // Ended, reading must not restart.
    if (readState_ == ReadState::Paused) {
        readNext();
    }
}

void SctpUdpStreamScheduler::onLinkDown() {
    // The association completes its pending read and send with the link-lost
    // error, which ends the streams.
    association_->onLinkDown();
}

void SctpUdpStreamScheduler::readNext() {
    // The stream of the next chunk is unknown until it is read, so every ring must have room: a
    // single one with 1279 bytes free pauses them all.
    for (const auto& [id, stream] : streams_) {
        if (stream->freeSpace() < kChunkLength) {
            readState_ = ReadState::Paused;
            return;
        }
    }
    readState_ = ReadState::Reading;
    const MutableBuffer into{chunk_.data(), chunk_.size()};
    association_->receive(&into, 1, false, makeDelegate<&SctpUdpStreamScheduler::onRead>(this));
}

void SctpUdpStreamScheduler::onRead(size_t bytes, int error, bool endOfStream) {
    if (error != 0 || endOfStream || bytes == 0) {
        end(error);
        return;
    }
    if (bytes > chunk_.size()) {
        logf(schedulerLogger(), log::Warning, "Read of %u bytes overran a chunk in state %s", bytes,
             nameOf(readState_));
        end(EMSGSIZE);
        return;
    }
    SctpUdpStreamSocket* stream = streamFor(association_->lastStreamId());
    if (stream == nullptr) {
        end(EPROTO);
        return;
    }
    stream->ingest(chunk_.data(), bytes);
    readNext();
}

SctpUdpStreamSocket* SctpUdpStreamScheduler::streamFor(uint16_t streamId) {
    // Known ids are found before the limit is checked: with 256 streams open their chunks still
    // pass, while an unseen id yields null and onRead ends the streams.
    if (const auto found = streams_.find(streamId); found != streams_.end()) {
        return found->second.get();
    }
    if (streamId == kNoStream) {
        logf(schedulerLogger(), log::Warning, "Message without a stream id in state %s",
             nameOf(readState_));
        return nullptr;
    }
    if (streams_.size() >= kMaxStreams) {
        logf(schedulerLogger(), log::Warning,
             "SCTP SID %u is one stream more than the %u allowed, closing", streamId, kMaxStreams);
        return nullptr;
    }
    logf(schedulerLogger(), log::Info, "New SCTP SID Detected %u", streamId);
    auto stream =
        std::make_shared<SctpUdpStreamSocket>(reactor_, this, handle_.getStub(), streamId);
    // The map takes its share first, so the stream lives on if the callback drops the socket. The
    // chunk is ingested after the callback, which may already have started a receive.
    streams_.emplace(streamId, stream);
    newStream_(stream);
    return stream.get();
}

void SctpUdpStreamScheduler::end(int error) {
    logf(schedulerLogger(), log::Info, "Association ended (%d) in state %s", error,
         nameOf(readState_));
    readState_ = ReadState::Ended;
    for (const auto& [id, stream] : streams_) {
        stream->endStream(error);
    }
}

void SctpUdpStreamScheduler::postSend() {
    if (sendState_ != SendState::Idle || queue_.empty()) {
        return;
    }
    sendState_ = SendState::Posted;
    reactor_->post(handle_, [this] { sendStep(); });
}

void SctpUdpStreamScheduler::sendStep() {
    sendState_ = SendState::Sending;
    // The entry stays at the front until onSent, which keeps its descriptors alive; push_back on a
    // deque leaves this reference valid.
    const SendEntry& entry = queue_.front();
    association_->sendOnStream(entry.streamId, entry.buffers.data(), entry.buffers.size(),
                               makeDelegate<&SctpUdpStreamScheduler::onSent>(this));
}

void SctpUdpStreamScheduler::onSent(size_t bytes, int error) {
    // The queue is settled before the handler runs, so the handler may enqueue again. With A and B
    // queued, B is posted first, and a C added by A's handler waits behind it.
    SendEntry done = std::move(queue_.front());
    queue_.pop_front();
    sendState_ = SendState::Idle;
    postSend();
    done.handler(bytes, error);
}

}  // namespace quorvel
