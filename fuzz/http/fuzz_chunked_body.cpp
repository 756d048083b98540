// Feeds arbitrary bytes through the chunked body parser in receives of varying
// size, as a connection does, and checks that it never asks for more room than its
// chain has.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "foundation/base/bad_format_error.h"
#include "foundation/buffers/buffer_pool.h"
#include "http/message/chunked_encoding_parser.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const auto pool = std::make_shared<BufferPool>(1024);
    const uint64_t step = 1 + data[0] % 97;
    ++data;
    --size;
    ChunkedEncodingParser parser(pool);
    uint64_t bodyBytes = 0;
    for (int guard = 0; size > 0 && guard < 100000; ++guard) {
        if (parser.isFinished() || parser.hasFailed()) {
            break;
        }
        BufferChain chain = parser.buffer();
        const uint64_t offset = parser.bufferOffset();
        const uint64_t wanted = parser.bytesWanted();
        if (chain.empty() || wanted == 0 || offset + wanted > chain.size()) {
            std::abort();
        }
        const uint64_t count = std::min<uint64_t>({wanted, step, size});
        writeToChain(chain, offset, data, count);
        try {
            parser.process(count);
        } catch (const BadFormatError&) {
            break;
        }
        data += count;
        size -= count;
        bodyBytes += parser.body().size();
        parser.clearBody();
    }
    static_cast<void>(bodyBytes);
    return 0;
}
