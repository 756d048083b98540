/*
 * Runs two independent chains over one SctpUdpSocket, each completion starting the next operation.
 * start() begins both: sendNext() and onSent() push out a known byte pattern, while readMore() and
 * onReceived() file the replies by stream. A test polls finished() and then compares receivedOn()
 * with byteOf(). The delegates point at this object and a read stays pending even after finished()
 * turns true, so the object must outlive the socket's operations.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/sctp/sctp_udp_socket.h"

namespace quorvel::testing {

// Sends, one after another, messages of varied length on every stream in turn, and
// sorts what comes back by the stream each read reports.
class SctpStreamClient {
public:
    SctpStreamClient(SctpUdpSocket& socket, uint16_t streams, size_t perStream)
        : socket_(socket),
          streams_(streams),
          perStream_(perStream),
          sent_(streams),
          received_(streams) {}

    // The byte at `offset` of what goes out on `stream`.
    static uint8_t byteOf(uint16_t stream, size_t offset) {
        // The last term stops the pattern repeating every 256 bytes: stream 1 has 31 at offset 0
        // but 32 at offset 256, so data shifted by 256 shows up.
        return static_cast<uint8_t>(stream * 31 + offset * 7 + offset / 251);
    }

    void start() {
        sendNext();
        readMore();
    }
    bool finished() const {
        return std::all_of(received_.begin(), received_.end(),
                           [&](const auto& entry) { return entry.size() >= perStream_; });
    }
    const std::vector<uint8_t>& receivedOn(uint16_t stream) const { return received_[stream]; }

private:
    void sendNext() {
        // Needs at least one stream, as the modulo would otherwise divide by zero.
        uint16_t stream = static_cast<uint16_t>(message_ % streams_);
        for (uint16_t tried = 0; tried < streams_ && sent_[stream] >= perStream_; ++tried) {
            stream = static_cast<uint16_t>((stream + 1) % streams_);
        }
        const size_t offset = sent_[stream];
        // Reached with a full stream only when the loop above found every stream full, which ends
        // the send chain.
        if (offset >= perStream_) {
            return;
        }
        // 1 to 2999 bytes, so chunks of 1280 split some messages and not others.
        const size_t length = std::min(perStream_ - offset, 1 + (message_ * 977) % 2999);
        // out_ is refilled only after the previous send has completed, so no pending send sees its
        // bytes change.
        out_.resize(length);
        for (size_t i = 0; i < length; ++i) {
            out_[i] = byteOf(stream, offset + i);
        }
        sent_[stream] += length;
        ++message_;
        const ConstBuffer from{out_.data(), out_.size()};
        socket_.sendOnStream(stream, &from, 1, makeDelegate<&SctpStreamClient::onSent>(this));
    }
    void onSent(size_t, int error) {
        if (error == 0) {
            sendNext();
        }
    }
    void readMore() {
        const MutableBuffer into{in_.data(), in_.size()};
        socket_.receive(&into, 1, false, makeDelegate<&SctpStreamClient::onReceived>(this));
    }
    void onReceived(size_t bytes, int error, bool endOfStream) {
        const uint16_t stream = socket_.lastStreamId();
        // Bytes reported for a stream outside the range are dropped, since they have no slot in
        // received_.
        if (stream < streams_) {
            received_[stream].insert(received_[stream].end(), in_.begin(), in_.begin() + bytes);
        }
        if (error == 0 && !endOfStream) {
            readMore();
        }
    }

    SctpUdpSocket& socket_;
    uint16_t streams_;
    size_t perStream_;
    size_t message_ = 0;
    std::vector<size_t> sent_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_ = std::vector<uint8_t>(16 * 1024);
    std::vector<std::vector<uint8_t>> received_;
};

}  // namespace quorvel::testing
