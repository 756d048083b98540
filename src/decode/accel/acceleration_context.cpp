/*
 * Defines the device interface's destructor and the text of the filter that uploads pictures.
 */
#include "decode/accel/acceleration_context.h"

namespace quorvel::ffmpeg {

AccelerationContext::~AccelerationContext() = default;

std::string AccelerationContext::hwUploadFilter(uint64_t extraFrames) const {
    return "hwupload=extra_hw_frames=" + std::to_string(extraFrames);
}

}  // namespace quorvel::ffmpeg
