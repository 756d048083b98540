#pragma once

#include <memory>

#include "decode/pool/decoder.h"
#include "foundation/base/media_types.h"

namespace quorvel {

// Makes the decoder of one track for its render controller. The host supplies the
// implementation; it throws std::logic_error "No decoder support for media type"
// for a media type it cannot decode. Reactor thread.
class DecoderFactory {
public:
    virtual ~DecoderFactory() = default;
    virtual std::shared_ptr<Decoder> createDecoder(mtype::MediaType mediaType,
                                                   mtype::CodecType codecType) = 0;
};

}  // namespace quorvel
