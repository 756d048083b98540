/*
 * Plays PCM audio by topping up a looping DirectSound buffer from an input stream. configure()
 * sizes the ring and its cursors and creates the buffer; start() then posts the first
 * fillBuffer(), which reads the device's cursors, lets fillFrom() copy audio in, starts playback
 * if needed and posts itself again. The cursors carry running byte totals, so the distances
 * between input_, write_ and play_ are plain subtractions even after the ring wraps. A fill that
 * fails ends in stopByItself(). start() throws unless configure() and setInputStream() came first.
 */
#include "present/audio/direct_sound_output_device.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "decode/frames/frame_format.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "present/audio/audio_input_stream.h"
#include "present/audio/direct_sound_device.h"

namespace quorvel {
namespace {

const Logger logger("dsoundout");

constexpr Duration kBufferLength = Duration::seconds(4);
constexpr Duration kFillTarget = Duration::seconds(1);
// Audio that must lie beyond the write cursor after every fill, and how long before
// the written audio runs out the loop wakes.
constexpr Duration kMinAhead = Duration::milliseconds(20);
constexpr Duration kMinFillDelay = Duration::milliseconds(10);
constexpr Duration kMaxFillDelay = Duration::milliseconds(100);
// Must stay well below kBufferLength: a cursor reading can account for one wrap of the ring, not
// two.
constexpr Duration kCursorInterval = Duration::milliseconds(500);
constexpr Duration kLatency = Duration::milliseconds(60);

uint32_t hex(win32::HRESULT result) {
    return static_cast<uint32_t>(result);
}

// Unlocks the ring when the fill is done with it, the input stream's read
// included, even when that read throws.
class LockedRegions {
public:
    explicit LockedRegions(dsound::IDirectSoundBuffer8* buffer) : buffer_(buffer) {}
    ~LockedRegions() {
        if (locked_) {
            buffer_->Unlock(first, firstBytes, second, secondBytes);
        }
    }
    // A copy would unlock the same regions a second time.
    LockedRegions(const LockedRegions&) = delete;
    LockedRegions& operator=(const LockedRegions&) = delete;

    win32::HRESULT lock(uint64_t offset, uint64_t bytes) {
        const win32::HRESULT result =
            buffer_->Lock(static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes), &first,
                          &firstBytes, &second, &secondBytes, 0);
        // After a failed Lock the destructor has nothing to unlock.
        locked_ = win32::succeeded(result);
        return result;
    }

    // Lock splits a range that runs past the end of the ring. In a 128000-byte ring, 32000 bytes
    // from offset 112000 give 16000 bytes here and 16000 in second; without a wrap second stays
    // unused.
    void* first = nullptr;
    uint32_t firstBytes = 0;
    void* second = nullptr;
    uint32_t secondBytes = 0;

private:
    dsound::IDirectSoundBuffer8* buffer_;
    bool locked_ = false;
};

}  // namespace

DirectSoundOutputDevice::DirectSoundOutputDevice(std::shared_ptr<Reactor> reactor,
                                                 std::shared_ptr<DirectSoundDevice> soundDevice,
                                                 int focusMode)
    : reactor_(std::move(reactor)),
      soundDevice_(std::move(soundDevice)),
      focusMode_(focusMode),
      cursorTimer_(reactor_) {
    play_.clear();
    write_.clear();
    input_.clear();
}

DirectSoundOutputDevice::~DirectSoundOutputDevice() = default;

void DirectSoundOutputDevice::configure(int sampleRate, int channels, int bytesPerSample) {
    const auto rate = static_cast<uint64_t>(sampleRate);
    const auto count = static_cast<uint64_t>(channels);
    const auto block = static_cast<uint64_t>(bytesPerSample) * count;
    // An unchanged format returns before stop(), so running playback is not interrupted. With the
    // channel count equal, an equal block size also means equal bytes per sample.
    if (buffer_ && rate == sampleRate_ && count == channels_ && block == blockSize_) {
        return;
    }
    if (sampleRate <= 0 || channels <= 0 || bytesPerSample <= 0) {
        throw std::invalid_argument("Invalid audio output format");
    }
    // Has to come before the new values are stored and the buffer replaced: it halts the old
    // buffer and drops its posted fills.
    stop();
    sampleRate_ = rate;
    channels_ = count;
    blockSize_ = block;
    // bytesFor() works from the rate and block size stored just above. 16000 Hz mono 16-bit gives
    // 2 * 64000 = 128000 bytes.
    bufferSize_ = bytesFor(kBufferLength);
    play_.reset(bufferSize_);
    write_.reset(bufferSize_);
    input_.reset(bufferSize_);
    createBuffer();
}

void DirectSoundOutputDevice::createBuffer() {
    dsound::WaveFormatEx format;
    format.formatTag = dsound::kWaveFormatPcm;
    format.channels = static_cast<uint16_t>(channels_);
    format.samplesPerSec = static_cast<uint32_t>(sampleRate_);
    format.avgBytesPerSec = static_cast<uint32_t>(sampleRate_ * blockSize_);
    format.blockAlign = static_cast<uint16_t>(blockSize_);
    // The block covers all channels, so it is divided back to one sample: 4 bytes over 2 channels
    // is 2 bytes, 16 bits.
    format.bitsPerSample = static_cast<uint16_t>(blockSize_ / channels_ * 8);

    dsound::BufferDesc desc;
    desc.flags = dsound::kCapsCtrlVolume | dsound::kCapsGetCurrentPosition2;
    // With neither focus flag DirectSound mutes the buffer when the application's window loses
    // focus. Any other mode value ends up there.
    if (focusMode_ == kStickyFocus) {
        desc.flags |= dsound::kCapsStickyFocus;
    } else if (focusMode_ == kGlobalFocus) {
        desc.flags |= dsound::kCapsGlobalFocus;
    }
    desc.bufferBytes = static_cast<uint32_t>(bufferSize_);
    desc.format = &format;

    dsound::IDirectSoundBuffer* plain = nullptr;
    win32::HRESULT result = soundDevice_->directSound()->CreateSoundBuffer(&desc, &plain, nullptr);
    if (!win32::succeeded(result)) {
        logf(logger, log::Notice, "Failed to create DirectSound buffer: 0x%X", hex(result));
        throw std::runtime_error("Failed to create DirectSound buffer");
    }
    const ComRef<dsound::IDirectSoundBuffer> plainRef(plain);
    void* buffer8 = nullptr;
    // The query hands out a reference of its own, which buffer_ keeps; the plain interface is
    // needed only inside this method.
    result = plain->QueryInterface(dsound::kIidDirectSoundBuffer8, &buffer8);
    if (!win32::succeeded(result)) {
        logf(logger, log::Notice, "Failed to get DirectSoundBuffer8 interface: 0x%X", hex(result));
        throw std::runtime_error("Failed to get DirectSoundBuffer8 interface");
    }
    buffer_.reset(static_cast<dsound::IDirectSoundBuffer8*>(buffer8));
}

bool DirectSoundOutputDevice::supportsFormat(int format) {
    return format == static_cast<int>(frameformat::S16);
}

// The stream is not owned. It must stay alive while the fill loop runs, since fillFrom() and
// stopByItself() call it through this pointer.
void DirectSoundOutputDevice::setInputStream(AudioInputStream* stream) {
    inputStream_ = stream;
}

void DirectSoundOutputDevice::start() {
    if (inputStream_ == nullptr || !buffer_) {
        logf(logger, log::Error, "Not configured or no input stream");
        throw std::logic_error("Not configured or no input stream!");
    }
    // Posted, not called, so the input stream is not read from inside start(). Playback itself
    // begins in fillBuffer(), once the ring holds audio.
    reactor_->post(handle_, [this] { fillBuffer(); });
    // Besides refreshing the cursors, this timer is what isRunning() looks at, so it has to start
    // and end together with the fill loop.
    cursorTimer_.start(
        kCursorInterval, [this] { updateCursors(); }, true);
}

void DirectSoundOutputDevice::stop() {
    if (buffer_ && playing_) {
        buffer_->Stop();
        // The cursors below restart from 0, so the device must too; otherwise the next reading
        // would count the old offset as audio played.
        buffer_->SetCurrentPosition(0);
    }
    playing_ = false;
    play_.reset(bufferSize_);
    write_.reset(bufferSize_);
    input_.reset(bufferSize_);
    cursorTimer_.cancel();
    // Fills are posted under the handle, so replacing it drops the ones still waiting.
    handle_ = AsyncHandle();
}

void DirectSoundOutputDevice::stopByItself() {
    logf(logger, log::Notice, "Fill loop ended, output stopped");
    // Stops before telling the stream: if the stream calls start() from onOutputStopped(), nothing
    // here undoes it afterwards.
    stop();
    if (inputStream_ != nullptr) {
        inputStream_->onOutputStopped();
    }
}

// Frames played since the last start, from a fresh cursor reading: 16000 bytes played at 2 bytes a
// frame is 8000. Returns 0 before the first configure(), when there is no block size to divide by.
uint64_t DirectSoundOutputDevice::getPlayPosition() {
    if (blockSize_ == 0) {
        return 0;
    }
    updateCursors();
    return play_.total / blockSize_;
}

Duration DirectSoundOutputDevice::getLatency() {
    return kLatency;
}

// Rounds down to whole frames before multiplying by the block size, so a fill never splits a
// frame. 20 ms at 11025 Hz is 220.5 frames, so 220, or 440 bytes in 16-bit mono.
uint64_t DirectSoundOutputDevice::bytesFor(Duration d) const {
    return blockSize_ * (sampleRate_ * static_cast<uint64_t>(d.totalMicroseconds()) / 1'000'000);
}

// Wakes kMinAhead before the audio runs out, within the two limits: 50 ms ahead waits 30 ms, 25 ms
// ahead waits 10 instead of 5, and 500 ms ahead waits 100.
Duration DirectSoundOutputDevice::fillDelay(Duration ahead) {
    return std::min(std::max(ahead - kMinAhead, kMinFillDelay), kMaxFillDelay);
}

void DirectSoundOutputDevice::updateCursors() {
    if (!buffer_) {
        return;
    }
    uint32_t play = 0;
    uint32_t write = 0;
    const win32::HRESULT result = buffer_->GetCurrentPosition(&play, &write);
    if (!win32::succeeded(result)) {
        logf(logger, log::Notice, "IDirectSoundBuffer9::GetCurrentPosition failed with code 0x%x",
             hex(result));
        // The cursors keep their last values; the next good reading adds the whole distance moved
        // since.
        return;
    }
    logf(logger, log::Debug, "Play = %u, Write = %u, input = %u", play, write, input_.position);
    play_.setPosition(play);
    write_.setPosition(write);
}

void DirectSoundOutputDevice::fillBuffer() {
    updateCursors();
    // The unsigned difference turns negative as a signed value when the device has passed the
    // input: 32000 - 33000 becomes -1000.
    int64_t ahead = static_cast<int64_t>(input_.total - write_.total);
    if (ahead < 0) {
        logf(logger, log::Info, "Write cursor overtook input cursor by %d bytes!", -ahead);
        // Skips the stretch the device has already passed, so new audio lands at the write cursor
        // and not behind it. The position given to the input stream jumps by the same amount.
        input_.advance(static_cast<uint64_t>(-ahead));
        ahead = 0;
    }
    if (!fillFrom(ahead)) {
        stopByItself();
        return;
    }
    // Only after a successful fill, so the device does not start on a ring without audio.
    if (!playing_) {
        const win32::HRESULT result = buffer_->Play(0, 0, dsound::kPlayLooping);
        if (!win32::succeeded(result)) {
            logf(logger, log::Debug, "Failed to play the DirectSound buffer: 0x%x", hex(result));
            stopByItself();
            return;
        }
        playing_ = true;
    }
    // Uses the lead measured before this fill. The first round has none and waits the minimum; 800
    // frames at 16000 Hz would be 50 ms and a 30 ms wait.
    const uint64_t aheadFrames = static_cast<uint64_t>(ahead) / blockSize_;
    const Duration aheadTime =
        Duration::microseconds(static_cast<int64_t>(aheadFrames * 1'000'000 / sampleRate_));
    const Duration delay = fillDelay(aheadTime);
    logf(logger, log::Debug, "Waiting for %dms (%u samples in between write and input == %ums)",
         delay.totalMilliseconds(), aheadFrames, aheadTime.totalMilliseconds());
    reactor_->postDelayed(handle_, delay, [this] { fillBuffer(); });
}

bool DirectSoundOutputDevice::fillFrom(int64_t ahead) {
    // Counted from the play cursor, while `ahead` is counted from the write cursor, which runs in
    // front of it.
    const uint64_t buffered = input_.total - play_.total;
    const uint64_t target = bytesFor(kFillTarget);
    // The comparison keeps the unsigned subtraction from wrapping when more than the target is
    // buffered. With 28800 of 32000 bytes buffered, 3200 are free.
    const uint64_t free = buffered <= target ? target - buffered : 0;
    if (free == 0) {
        logf(logger, log::Debug, "Already have %u buffered bytes, not reading more", buffered);
        // A full ring is no failure, so the loop goes on and looks again after its delay.
        return true;
    }
    logf(logger, log::Debug, "Locking %u bytes starting from %u", free, input_.position);
    LockedRegions locked(buffer_.get());
    const win32::HRESULT result = locked.lock(input_.position, free);
    if (!win32::succeeded(result)) {
        logf(logger, log::Notice, "Failed to lock DirectSound buffer: 0x%x", hex(result));
        return false;
    }
    if (locked.first == nullptr || locked.firstBytes == 0) {
        logf(logger, log::Notice, "dsBuffer->Lock returned no buffers");
        return false;
    }
    std::array<MutableBuffer, 2> regions{MutableBuffer{locked.first, locked.firstBytes},
                                         MutableBuffer{locked.second, locked.secondBytes}};
    const size_t count = locked.second != nullptr && locked.secondBytes != 0 ? 2 : 1;
    const uint64_t minAhead = bytesFor(kMinAhead);
    const auto aheadBytes = static_cast<uint64_t>(ahead);
    // What the stream must deliver at once to keep 20 ms beyond the write cursor. At 16000 Hz mono
    // 16-bit that is 640 bytes, so a lead of 400 leaves 240 to demand and a lead of 640 or more
    // leaves none.
    const uint64_t minBytes = aheadBytes >= minAhead ? 0 : minAhead - aheadBytes;
    // The last argument is the frame position of the first frame this read supplies.
    const size_t read =
        inputStream_->read(std::span(regions.data(), count), minBytes, input_.total / blockSize_);
    logf(logger, log::Debug, "Read %u bytes into %u bytes of free space", read, free);
    if (read < minBytes) {
        logf(logger, log::Notice, "Only read %u bytes, needed %u! Stopping.", read, minBytes);
        return false;
    }
    // Advances by what was read, not by what was locked, so the next fill continues right after
    // the last byte delivered.
    input_.advance(read);
    return true;
}

}  // namespace quorvel
