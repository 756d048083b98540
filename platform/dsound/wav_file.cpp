/*
 * Writes captured audio as a 44-byte RIFF header followed by the PCM bytes. The header is built in
 * memory first, so the file is opened only once its contents are ready.
 */
#include <cstdio>
#include <memory>

#include "platform/dsound/sound_controls.h"

namespace quorvel::dsound {
namespace {

void putLittleEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    // Lowest byte first, whatever the host's byte order: 0x0102 in two bytes becomes 02 01.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void putTag(std::vector<uint8_t>& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

}  // namespace

bool writeWav(const PlayedAudio& audio, const std::string& path) {
    const auto dataBytes = static_cast<uint32_t>(audio.bytes.size());
    std::vector<uint8_t> header;
    putTag(header, "RIFF");
    // The RIFF size leaves out its own tag and size field: 4 for WAVE, 24 for the format chunk, 8
    // for the data chunk's header. 1000 data bytes give 1036.
    putLittleEndian(header, 36 + dataBytes, 4);
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    putLittleEndian(header, 16, 4);
    putLittleEndian(header, audio.format.formatTag, 2);
    putLittleEndian(header, audio.format.channels, 2);
    putLittleEndian(header, audio.format.samplesPerSec, 4);
    putLittleEndian(header, audio.format.avgBytesPerSec, 4);
    putLittleEndian(header, audio.format.blockAlign, 2);
    putLittleEndian(header, audio.format.bitsPerSample, 2);
    putTag(header, "data");
    putLittleEndian(header, dataBytes, 4);

    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) {
        return false;
    }
    return std::fwrite(header.data(), 1, header.size(), file.get()) == header.size() &&
           std::fwrite(audio.bytes.data(), 1, audio.bytes.size(), file.get()) == audio.bytes.size();
}

}  // namespace quorvel::dsound
