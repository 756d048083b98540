/*
 * Walks a byte stream object by object: it reads a header, takes as much of the body as is there,
 * and passes it to the sample header reader or to the dispatcher, which calls the handler. For
 * control messages and track headers the handler writes the record to a buffer, reads it back and
 * compares, so writers and readers are held to each other.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/ryx_dispatcher.h"
#include "ryx/objects/ryx_object_reader.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_object_writer.h"

using namespace quorvel;

namespace {

// What a connection parses of an object other than a sample.
constexpr size_t kMaxParsedBody = 512;

// Counts what arrives and checks that every control message and track header it is
// given writes back into a body that reads as the same record.
class CountingHandler : public RyxHandler {
public:
    void setUnblockCallback(const Delegate<void()>&) override {}
    bool handleSample(MediaSamplePtr) override { return true; }
    void handleSampleAck(const ryx::SampleAck&) override { ++objects; }
    void handleAudioInfoHeader(const ryx::TrackAudioInfo&) override { ++objects; }
    void handleVideoInfoHeader(const ryx::TrackVideoInfo&) override { ++objects; }
    void handleSectionHeader(const ryx::SectionHeader&) override { ++objects; }
    void handleTrackHeader(const ryx::TrackDescription& track) override {
        ++objects;
        ryx::TrackDescription back;
        rewrite([&](BigEndianWriter& w) { return ryx::writeTrackHeader(w, track); },
                [&](BigEndianReader& r) { return ryx::readTrackHeader(r, back); });
        if (back.second.configuration != track.second.configuration ||
            back.second.auxiliary64 != track.second.auxiliary64) {
            __builtin_trap();
        }
    }
    void handleControlMessage(const ryx::ControlMessage& message) override {
        ++objects;
        ryx::ControlMessage back;
        rewrite([&](BigEndianWriter& w) { return ryx::writeControlMessage(w, message); },
                [&](BigEndianReader& r) { return ryx::readControlMessage(r, back); });
        if (back.parameters != message.parameters || back.code != message.code) {
            __builtin_trap();
        }
    }

    size_t objects = 0;

private:
    // Runs one writer and its matching reader over a scratch buffer of 64 KiB. The writer answers
    // the length of the whole object, header included, with 0 taken as failure; the reader expects
    // only a body, so it starts behind the header. A length of 0 traps without calling read.
    template <typename Write, typename Read>
    void rewrite(const Write& write, const Read& read) {
        std::vector<uint8_t> bytes(64 * 1024);
        BigEndianWriter writer(bytes.data(), bytes.data() + bytes.size());
        const size_t length = write(writer);
        BigEndianReader reader(bytes.data() + ryx::kObjectHeaderBytes, bytes.data() + length);
        if (length == 0 || !read(reader)) {
            __builtin_trap();
        }
    }
};

}  // namespace

// Input: a byte stream of objects, framed as the socket connection frames them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CountingHandler handler;
    const uint8_t* cursor = data;
    const uint8_t* const end = data + size;
    // A tail too short for a header ends the walk and is ignored.
    while (end - cursor >= static_cast<ptrdiff_t>(ryx::kObjectHeaderBytes)) {
        BigEndianReader headerReader(cursor, end);
        ryx::ObjectHeader header;
        // The length counts the header itself. A smaller one would take the subtraction below
        // under zero, and there would be no telling where the next object starts.
        if (!ryx::readObjectHeader(headerReader, header) ||
            header.length < ryx::kObjectHeaderBytes) {
            break;
        }
        const uint8_t* const body = cursor + ryx::kObjectHeaderBytes;
        const size_t available = static_cast<size_t>(end - body);
        // The last object may claim more than the input holds: with 100 body bytes claimed and 40
        // left, the body is 40 bytes and the walk ends after it.
        const size_t bodyLength =
            std::min<size_t>(header.length - ryx::kObjectHeaderBytes, available);
        // Samples bypass the dispatcher: only their header is read, and a refusal by the reader is
        // acceptable.
        if (header.type == ryx::objecttype::kSample) {
            BigEndianReader reader(body, body + bodyLength);
            ryx::SampleHeader sample;
            static_cast<void>(ryx::readSampleHeader(reader, sample));
        } else {
            // The reader sees at most kMaxParsedBody bytes, so a record that needs more has to be
            // refused by its parser.
            BigEndianReader reader(body, body + std::min(bodyLength, kMaxParsedBody));
            ryx::dispatchObjectOfType(header.type, reader, handler);
        }
        // Moves by the framed length, not by what the reader consumed, so the next header is found
        // even after a parser stopped early. Each turn passes at least one header, so the loop
        // ends.
        cursor = body + bodyLength;
    }
    return 0;
}
