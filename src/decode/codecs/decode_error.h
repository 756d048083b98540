#pragma once

#include <stdexcept>

namespace quorvel::ffmpeg {

// Decoding cannot go on as asked: a decoder that does not open, or a picture in a
// format nothing downstream can show. The message says which. The thread-pool
// decoder reports it to its handler as a decode error.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvel::ffmpeg
