/*
 * Queues decoded audio frames and turns them into 16-bit interleaved PCM when the output device
 * asks for it, lined up with a render clock. Frames enter through render(); processOutput(),
 * usually posted to the reactor, starts the device once the clock runs at normal speed. The device
 * then pulls through read(), which compares each frame's due time with the time its write position
 * will be heard, and skips samples or writes silence to close the gap. A full queue refuses the
 * sender, and processOutput() or clear() releases it. Stopping the device discards the alignment
 * but keeps the queue, while clear() drops both.
 */
#include "present/audio/audio_renderer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "decode/frames/frame_format.h"
#include "decode/frames/media_frame.h"
#include "foundation/base/time_provider.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "playback/clock/render_clock.h"
#include "playback/render/render_handler.h"
#include "present/audio/audio_output_device.h"
#include "present/audio/region_writer.h"
#include "present/audio/sample_conversion.h"

namespace quorvel {
namespace {

const Logger logger("audiorender");
const Logger amplitudeLogger("audioamp");

// Offsets are collected for this long before they are weighed, and only an
// average misalignment of at least this much is corrected.
const Duration kAdjustInterval = Duration::seconds(1);
const Duration kAdjustThreshold = Duration::milliseconds(20);
constexpr uint64_t kMaxQueueLength = 32;
constexpr Duration kPruneInterval = Duration::milliseconds(200);
// A clock that jumps further than this from what is being heard restarts the audio.
constexpr Duration kClockJumpLimit = Duration::milliseconds(500);
// A device that stopped by itself is started again by the next frame; the frames
// already queued (a full queue, the end of a stream) try again after this long.
constexpr Duration kRestartDelay = Duration::milliseconds(200);
// Also the size of the plane pointer array in copySamples, which throws for float frames with more
// channels.
constexpr uint64_t kMaxFloatChannels = 8;
constexpr int64_t kMicrosPerSecond = 1'000'000;

const char* text(bool value) {
    return value ? "true" : "false";
}

// Sample frames in `d` at `rate`, saturated to 32 bits.
int32_t samplesIn(Duration d, uint32_t rate) {
    // Whole seconds and the remainder are scaled separately so that the product stays small even
    // for long durations. 1.5 s at 48000 gives 48000 + 24000 = 72000; both parts truncate toward
    // zero and share a sign, so -1.5 s gives -72000.
    const int64_t micros = d.totalMicroseconds();
    const int64_t samples =
        micros / kMicrosPerSecond * rate + micros % kMicrosPerSecond * rate / kMicrosPerSecond;
    // At 48000 a 32-bit count is exceeded after about 12 hours, so a far-off due time becomes a
    // very large offset instead of wrapping to the opposite sign.
    return static_cast<int32_t>(std::clamp<int64_t>(samples, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Signed on purpose: getCurrentTime passes a negative count once playback is past its reference
// position. 480 samples at 48000 give 10 ms. `rate` is a divisor and must not be zero.
Duration durationOf(int64_t samples, uint32_t rate) {
    return Duration::microseconds(samples * kMicrosPerSecond / rate);
}

}  // namespace

// pruneTimer_ is built from the member reactor_, as the parameter has already been moved from.
// This relies on reactor_ being declared before pruneTimer_ in the class.
AudioRenderer::AudioRenderer(std::shared_ptr<Reactor> reactor,
                             std::shared_ptr<AudioOutputDevice> device)
    : reactor_(std::move(reactor)),
      device_(std::move(device)),
      pruneTimer_(reactor_),
      adjustInterval_(kAdjustInterval),
      adjustThreshold_(kAdjustThreshold),
      maxQueueLength_(kMaxQueueLength) {
    // A renderer without a device still works as a sink: render() accepts each element and
    // discards it.
    if (device_) {
        device_->setInputStream(this);
    }
}

AudioRenderer::~AudioRenderer() {
    // Someone else may still hold the device: it must not read a renderer that is gone.
    if (device_) {
        device_->stop();
        device_->setInputStream(nullptr);
    }
}

void AudioRenderer::writeDiagnostics(JsonBuilder& builder) {
    builder.addField("enabled", enabled_)
        .addField("adjustInterval", adjustInterval_)
        .addField("adjustThreshold", adjustThreshold_)
        .addField("queueSize", static_cast<uint64_t>(queue_.size()))
        .addField("maxQueueLength", maxQueueLength_)
        .addField("deviceStarted", deviceStarted_);
    diag::addField(builder, "playTimeBase", playTimeBase_);
    builder.addField("sampleRate", uint64_t{sampleRate_})
        .addField("numChannels", uint64_t{numChannels_})
        .addField("bytesPerTick", bytesPerTick_)
        .addField("frameReadPos", frameReadPos_)
        .addField("blockedSender", blockedSender_);
    diag::addField(builder, "renderTimeBase", renderTimeBase_);
    builder.addField("renderTimeBasePos", renderTimeBasePos_)
        .addField("sampleOffsetsSize", static_cast<uint64_t>(sampleOffsets_.size()));
    diag::addField(builder, "lastAdjustTime", lastAdjustTime_);
    builder.addField("catchingUp", catchingUp_).addField("logTag", logTag_);
}

// The handler is kept as a plain pointer and called from processOutput() and clear(), so it has to
// be cleared here before it is destroyed.
void AudioRenderer::setRenderHandler(RenderHandler* handler) {
    handler_ = handler;
}

void AudioRenderer::clearRenderHandler() {
    handler_ = nullptr;
}

void AudioRenderer::setRenderClock(const std::shared_ptr<RenderClock>& clock) {
    clock_ = clock;
}

void AudioRenderer::clearRenderClock() {
    clock_.reset();
}

void AudioRenderer::setLogTag(const std::string& tag) {
    logTag_ = tag;
}

Duration AudioRenderer::getRenderLatency() {
    return device_ ? device_->getLatency() : Duration();
}

// Samples are copied one for one with no resampling, so any speed other than exactly 1.0 is
// treated like a pause, as is having no clock.
bool AudioRenderer::shouldPlay() const {
    return clock_ && clock_->getSpeed() == 1.0 && !clock_->isPaused();
}

// Going through the reactor keeps render() and read() from starting the device or calling the
// handler in the middle of their own work.
void AudioRenderer::postProcessOutput() {
    reactor_->post(handle_, [this] { processOutput(); });
}

// True means the element was dealt with, whether queued or discarded. False means it was not
// taken: the sender has to keep it and offer it again after unblockRender().
bool AudioRenderer::render(const RenderElement& element, bool) {
    if (element.frame) {
        logf(logger, log::Debug, "%s Enqueuing frame %s", logTag_,
             element.frame->getSampleInfo().time);
    } else {
        logf(logger, log::Debug, "%s Enqueuing non-frame element, status %s", logTag_,
             element.status);
    }
    if (!device_) {
        logf(logger, log::Debug, "%s No display, discarding frame", logTag_);
        return true;
    }
    // copySamples treats everything that is not S16 as planar float, and a channel count of zero
    // would make bytesPerTick_ zero, so both are kept out of the queue here.
    if (element.frame) {
        const uint32_t format = element.frame->getFormat();
        if ((format != frameformat::S16 && format != frameformat::FloatPlanar) ||
            element.frame->getChannels() == 0) {
            logf(logger, log::Notice, "%s Unsupported frame format, discarding frame", logTag_);
            return true;
        }
    }
    // While disabled nothing is read from the queue, so late frames are dropped first to make room
    // for this one.
    if (!enabled_) {
        pruneQueue();
    }
    if (queue_.size() < maxQueueLength_) {
        queue_.push_back(element);
        postProcessOutput();
        return true;
    }
    // Only an enabled renderer pushes back. A disabled one drops the new element and reports
    // success, so muted audio does not hold up the sender.
    if (enabled_) {
        logf(logger, log::Debug, "%s Blocking sender", logTag_);
        blockedSender_ = true;
        return false;
    }
    logf(logger, log::Debug, "%s Queue full and not enabled, discarding sample %s", logTag_,
         element.frame ? element.frame->getSampleInfo().time : Time());
    return true;
}

void AudioRenderer::processOutput() {
    // This comes before the play checks so that a sender is released as soon as there is room,
    // even while the clock is paused or the renderer disabled.
    if (blockedSender_ && queue_.size() < maxQueueLength_) {
        logf(logger, log::Debug, "Unblocking...");
        // Lowered before the call, because the handler may offer a frame at once and be refused
        // again; clearing the flag afterwards would lose that second refusal.
        blockedSender_ = false;
        if (handler_ != nullptr) {
            handler_->unblockRender();
        }
    }
    const bool play = shouldPlay();
    if (!enabled_ || queue_.empty() || !play) {
        logf(logger, log::Debug,
             "Can't process output: enabled: %s, frame queue empty: %s, should play: %s",
             text(enabled_), text(queue_.empty()), text(play));
        return;
    }
    const MediaFramePtr& frame = queue_.front().frame;
    if (!frame) {
        return;
    }
    logf(logger, log::Debug, "Got frame");
    // The device runs with one rate and channel count, so a front frame that differs, say 44100
    // after 48000, restarts it with the new format.
    if (!deviceStarted_ || frame->getSampleRate() != sampleRate_ ||
        frame->getChannels() != numChannels_) {
        startDevice(*frame);
    } else {
        logf(logger, log::Debug, "Output device already started");
    }
}

void AudioRenderer::startDevice(const MediaFrame& frame) {
    device_->stop();
    // A new start measures its alignment afresh, from the device's new position 0.
    forgetAlignment();
    sampleRate_ = static_cast<uint32_t>(frame.getSampleRate());
    numChannels_ = static_cast<uint32_t>(frame.getChannels());
    // Output samples are always two bytes, also when the frames hold floats: stereo takes 4 bytes
    // per sample frame.
    bytesPerTick_ = uint64_t{numChannels_} * 2;
    logf(logger, log::Debug, "%s Starting output device with sample rate %u, %u channel(s)",
         logTag_, sampleRate_, numChannels_);
    device_->configure(static_cast<int>(sampleRate_), static_cast<int>(numChannels_), 2);
    device_->start();
    deviceStarted_ = true;
}

// Drops frames whose due time has passed. Called by the timer while disabled and by render()
// before it checks for room.
void AudioRenderer::pruneQueue() {
    logf(logger, log::Debug, "Pruning frame queue");
    if (!clock_ || clock_->isPaused()) {
        logf(logger, log::Debug, "Render clock paused - not pruning");
        return;
    }
    const Time now = reactor_->timeProvider()->now();
    while (!queue_.empty()) {
        const MediaFramePtr& frame = queue_.front().frame;
        if (!frame) {
            logf(logger, log::Debug, "No frame - stopping");
            break;
        }
        // The loop stops at the first frame that is not yet due, or has no valid due time, and
        // leaves everything behind it queued.
        const Time due = clock_->toClockTime(frame->getSampleInfo().time);
        if (!due.isValid() || due >= now) {
            logf(logger, log::Debug, "Invalid render time - stopping");
            break;
        }
        logf(logger, log::Debug, "%s Discarding late frame %s, render time %s", logTag_,
             frame->getSampleInfo().time, due);
        queue_.pop_front();
        frameReadPos_ = 0;
    }
    // With the renderer disabled this gets no further than the unblock step, which releases a
    // sender that was refused before disabling.
    processOutput();
}

void AudioRenderer::forgetAlignment() {
    // The sample rate and channel count stay as they were; it is this flag that makes
    // processOutput() configure and start the device again.
    deviceStarted_ = false;
    // What was written of the front frame went with the device's ring; the frame
    // is aligned afresh by its own time, so its rest is not heard out of place.
    frameReadPos_ = 0;
    playTimeBase_ = Time();
    sampleOffsets_.clear();
    // An invalid time makes computeSampleOffset weigh the very first offset after a restart
    // instead of waiting out the interval.
    lastAdjustTime_ = Time();
    // Until read() records a new reference, getCurrentTime() has no answer and onClockChanged()
    // does not test for a jump.
    renderTimeBase_ = Time();
    renderTimeBasePos_ = 0;
}

// Needs a device. Where callers do not test for one, deviceStarted_ being true implies it, since
// only startDevice() sets it.
void AudioRenderer::stopDevice() {
    device_->stop();
    forgetAlignment();
}

// The queue is left alone. If a new frame restarts the device before the delay is over, the
// delayed call finds it started and leaves it running, unless the format has changed.
void AudioRenderer::onOutputStopped() {
    logf(logger, log::Info, "%s Output device stopped by itself", logTag_);
    forgetAlignment();
    reactor_->postDelayed(handle_, kRestartDelay, [this] { processOutput(); });
}

void AudioRenderer::clear() {
    if (device_) {
        stopDevice();
    }
    queue_.clear();
    // With bytesPerTick_ at zero, read() returns nothing until startDevice() has set a format
    // again.
    sampleRate_ = 0;
    numChannels_ = 0;
    bytesPerTick_ = 0;
    frameReadPos_ = 0;
    // The sender that was refused waits for an unblock; with the queue gone it
    // would never come.
    if (std::exchange(blockedSender_, false) && handler_ != nullptr) {
        logf(logger, log::Debug, "Unblocking...");
        handler_->unblockRender();
    }
}

void AudioRenderer::setEnabled(bool enabled) {
    if (enabled == enabled_) {
        if (enabled) {
            logf(logger, log::Debug, "Renderer already enabled");
        }
        return;
    }
    enabled_ = enabled;
    if (enabled) {
        logf(logger, log::Debug, "Enabling");
        // Pruning ends here because read() takes over the handling of late frames, by skipping
        // them during alignment.
        pruneTimer_.cancel();
        postProcessOutput();
        return;
    }
    logf(logger, log::Debug, "Disabling");
    if (device_) {
        stopDevice();
    }
    // The queue survives disabling, and pruning keeps it close to the clock, so enabling again
    // resumes with current audio and not with a backlog.
    pruneTimer_.start(
        kPruneInterval, [this] { pruneQueue(); }, true);
}

// Gives the media time being heard now, or an invalid time if no reference has been recorded since
// the device was last started.
Time AudioRenderer::getCurrentTime() {
    if (!renderTimeBase_.isValid() || sampleRate_ == 0) {
        return Time();
    }
    const auto played = static_cast<int64_t>(device_->getPlayPosition());
    // The reference says which media time sits at which position; the distance to the play
    // position is taken off it. With 10 s at position 4800 and 2400 played at 48000, the result is
    // 9.95 s; with 7200 played it is 10.05 s.
    const Time current = renderTimeBase_ -
                         durationOf(static_cast<int64_t>(renderTimeBasePos_) - played, sampleRate_);
    logf(logger, log::Debug, "%s Current render time is %s", logTag_, current);
    return current;
}

void AudioRenderer::onClockChanged() {
    if (!clock_) {
        return;
    }
    const Time clockTime = clock_->getTime();
    const Time rendered = getCurrentTime();
    logf(logger, log::Debug,
         "%s onClockChanged: deviceStarted = %s, paused = %s, new time = %s, rendered = %s",
         logTag_, text(deviceStarted_), text(clock_->isPaused()), clockTime, rendered);
    if (deviceStarted_ && renderTimeBase_.isValid()) {
        // Smaller differences are left to the gradual correction in computeSampleOffset.
        const Duration jump = clockTime - rendered;
        if (jump.abs() > kClockJumpLimit) {
            logf(logger, log::Debug, "%s Render clock has changed by %dms, resetting", logTag_,
                 jump.totalMilliseconds());
            // This also resets deviceStarted_, so the comparison below sees a stopped device and,
            // if playing is allowed, posts processOutput() for the frames that follow the jump.
            clear();
        }
    }
    const bool play = shouldPlay();
    if (play == deviceStarted_) {
        logf(logger, log::Debug, "shouldPlay == deviceStarted");
    } else if (!play) {
        logf(logger, log::Debug, "%s Render clock changed, clearing", logTag_);
        // Only the device stops. Queued frames stay for the resume, and a full queue refuses the
        // sender in the meantime.
        stopDevice();
    } else if (enabled_) {
        logf(logger, log::Debug, "%s Render clock changed, processing output", logTag_);
        postProcessOutput();
    }
}

void AudioRenderer::updatePlayTimeMapping() {
    if (sampleRate_ == 0) {
        return;
    }
    const Time now = reactor_->timeProvider()->now();
    const uint64_t played = device_->getPlayPosition();
    logf(logger, log::Debug, "%s updatePlayTimeMapping: position %u, time %s", logTag_, played,
         now);
    // Works out when position 0 was heard, so that any position maps to a time by adding its
    // duration. With 24000 played at 48000 the base is now minus 500 ms, and position 28800 will
    // be heard 100 ms from now.
    playTimeBase_ = now - durationOf(static_cast<int64_t>(played), sampleRate_);
}

// `position` counts sample frames since the device started and belongs to the first byte of
// `regions`. The result is in bytes and at least minBytes, padded if need be, except that it is 0
// when no format is set or the regions are too small.
size_t AudioRenderer::read(std::span<const MutableBuffer> regions, size_t minBytes,
                           uint64_t position) {
    if (bytesPerTick_ == 0) {
        return 0;
    }
    updatePlayTimeMapping();
    // The first read after a start takes its first sample as being heard right now, whatever play
    // position the device reports.
    if (position == 0) {
        playTimeBase_ = reactor_->timeProvider()->now();
    }
    const size_t queuedBefore = queue_.size();
    size_t total = 0;
    for (const auto& region : regions) {
        total += region.size;
    }
    if (total < minBytes) {
        logf(logger, log::Notice, "%s read: minSize greater than buffer size! %u > %u", logTag_,
             minBytes, total);
        return 0;
    }
    logf(logger, log::Debug, "%s read: buffer size = %u, min size = %u, pos = %u", logTag_, total,
         minBytes, position);
    // Only whole sample frames are filled; `wanted`, `skip` and `position` count sample frames,
    // not bytes.
    const uint64_t capacity = total / bytesPerTick_;
    uint64_t wanted = capacity;
    uint64_t skip = 0;
    RegionWriter out(regions);
    while (wanted > 0 && !queue_.empty()) {
        const MediaFramePtr frame = queue_.front().frame;
        // Elements without a frame carry no samples and are simply removed.
        if (!frame) {
            popFront();
            continue;
        }
        const uint64_t count = frame->getSampleCount();
        // Carries on a skip that outran the previous frame. Being 2500 late with frames of 1024
        // drops two frames and leaves 452; the third is longer than that, so it is measured again.
        // With no skip pending this removes empty frames.
        if (count <= skip) {
            logf(logger, log::Debug, "%s Skipping frame %s (%u samples)", logTag_,
                 frame->getSampleInfo().time, count);
            skip -= count;
            popFront();
            continue;
        }
        // Only the start of a frame is aligned. A frame partly copied by an earlier read continues
        // at frameReadPos_ without being measured.
        if (frameReadPos_ == 0) {
            const int32_t offset = computeSampleOffset(*frame, position, catchingUp_);
            if (offset < 0) {
                skip = static_cast<uint64_t>(-static_cast<int64_t>(offset));
                logf(logger, log::Debug, "%s Skipping %u samples", logTag_, skip);
                if (skip >= count) {
                    logf(logger, log::Debug, "%s Skipping frame %s (%u samples)", logTag_,
                         frame->getSampleInfo().time, count);
                    skip -= count;
                    popFront();
                    // Makes the next measurement count at once, without the interval or the
                    // threshold, so a long delay is made up within this read where the queue
                    // allows.
                    catchingUp_ = true;
                    continue;
                }
                catchingUp_ = false;
                // The late part is passed over inside the frame, and copying begins at the first
                // sample that is still on time.
                frameReadPos_ = skip;
            } else if (offset > 0) {
                const uint64_t zeros = std::min<uint64_t>(static_cast<uint64_t>(offset), wanted);
                logf(logger, log::Debug, "%s Writing %u zero bytes", logTag_,
                     zeros * bytesPerTick_);
                out.writeZeros(zeros * bytesPerTick_);
                wanted -= zeros;
                position += zeros;
                // If the silence used up the buffer, the rest is still owed. An offset of 1000
                // with 600 wanted writes 600 zeros; the next read measures this frame again with
                // force, so the remaining 400 are not ignored for being under the threshold.
                catchingUp_ = wanted == 0;
            }
            // The skip belonged to this frame's start; a later frame measures its own.
            skip = 0;
            // Frames that follow without a gap keep the old reference valid, so it is renewed only
            // after a correction or when there is none.
            if (offset != 0 || !renderTimeBase_.isValid()) {
                renderTimeBase_ = frame->getSampleInfo().time;
                // The position where the frame's first sample would have been. If 480 samples are
                // skipped at position 0 this wraps, but getCurrentTime() casts it back to -480 and
                // so correctly reports 10 ms into the frame at 48000.
                renderTimeBasePos_ = position - frameReadPos_;
            }
        }
        const uint64_t copied = std::min(count - frameReadPos_, wanted);
        copySamples(*frame, frameReadPos_, copied, out);
        logf(logger, log::Debug, "%s Copied %u audio samples to position %u", logTag_, copied,
             position);
        wanted -= copied;
        frameReadPos_ += copied;
        position += copied;
        if (frameReadPos_ == count) {
            popFront();
        }
    }
    // Removed elements may have made room for a refused sender, so one posted call covers all
    // removals of this read.
    if (queue_.size() < queuedBefore) {
        postProcessOutput();
    }
    const size_t produced = (capacity - wanted) * bytesPerTick_;
    if (produced >= minBytes) {
        return produced;
    }
    logf(logger, log::Info, "%s Was asked for %u bytes, only had %d - zero filling", logTag_,
         minBytes, produced);
    // This silence takes up positions that no frame fills, so the next frame measured comes out
    // later by the same amount.
    out.writeZeros(minBytes - produced);
    return minBytes;
}

// frameReadPos_ always refers to the front frame, so the two have to change together.
void AudioRenderer::popFront() {
    queue_.pop_front();
    frameReadPos_ = 0;
}

// Collects one offset per call and returns the correction to apply now. `force` returns the
// average as it is, without interval, sign or threshold tests.
int32_t AudioRenderer::computeSampleOffset(const MediaFrame& frame, uint64_t position, bool force) {
    const Time frameTime = frame.getSampleInfo().time;
    const Time due = clock_ ? clock_->toClockTime(frameTime) : Time();
    // Without a usable due time the frame is not aligned and simply follows the one before it.
    if (!due.isValid() || due == Time::max()) {
        return 0;
    }
    const Time inputPlayTime =
        playTimeBase_.isValid()
            ? playTimeBase_ + durationOf(static_cast<int64_t>(position), sampleRate_)
            : Time();
    // A frame due in 100 ms whose position will be heard in 75 ms is 25 ms early: +1200 samples at
    // 48000.
    const int32_t offset = samplesIn(due - inputPlayTime, sampleRate_);
    logf(logger, log::Debug, "%s Frame %s: render time %s, input play time %s, sample offset %u",
         logTag_, frameTime, due, inputPlayTime, offset);
    // The peak is worked out only if this logger is on, since the argument would otherwise be
    // evaluated for every measured frame.
    if (amplitudeLogger.isEnabled(log::Debug)) {
        logf(amplitudeLogger, log::Debug, "%s Frame %s: render time %s, amplitude %d", logTag_,
             frameTime, due, static_cast<int32_t>(frame.getPeakAmplitude() * 32768));
    }
    sampleOffsets_.push_back(offset);

    const Time now = reactor_->timeProvider()->now();
    const bool immediate = frame.getSampleInfo().catchUp;
    // A frame marked catchUp skips the wait for the interval but, unlike `force`, still has to
    // pass the sign and threshold tests below.
    if (!force && !immediate && lastAdjustTime_.isValid() &&
        now - lastAdjustTime_ < adjustInterval_) {
        return 0;
    }
    lastAdjustTime_ = now;
    const auto [least, most] = std::minmax_element(sampleOffsets_.begin(), sampleOffsets_.end());
    const int32_t min = *least;
    const int32_t max = *most;
    // Summed in 64 bits because single offsets may be saturated to the 32-bit limits. The list
    // holds at least the offset just added, so the division has a nonzero count.
    const int64_t sum = std::accumulate(sampleOffsets_.begin(), sampleOffsets_.end(), int64_t{0});
    const auto average = static_cast<int32_t>(sum / static_cast<int64_t>(sampleOffsets_.size()));
    sampleOffsets_.clear();
    logf(logger, log::Debug, "%s Offset average = %d, max = %d, min = %d", logTag_, average, max,
         min);
    if (force) {
        return average;
    }
    // At 48000 the threshold is 960 samples. Offsets of 1000, 1200 and 1100 return 1100; -100 and
    // 2400 return 0 although their average is 1150, because they disagree in sign. A single offset
    // of exactly 0 also prevents a correction.
    const bool sameSign = min > 0 || max < 0;
    const int32_t threshold = samplesIn(adjustThreshold_, sampleRate_);
    return sameSign && std::abs(average) >= threshold ? average : 0;
}

void AudioRenderer::copySamples(const MediaFrame& frame, uint64_t first, uint64_t count,
                                RegionWriter& out) const {
    const uint64_t channels = frame.getChannels();
    if (frame.getFormat() == frameformat::S16) {
        // The decoder records an interleaved plane's length as one channel's bytes
        // (2 x samples per channel), so a sample frame's channels lie beyond it.
        const MediaDataBuffer& plane = frame.getBuffer(0);
        // S16 input already has the output's layout, so it is copied as bytes: in stereo, sample
        // frame 100 starts at byte 400.
        const uint64_t frameBytes = channels * 2;
        out.write(plane.data + first * frameBytes, count * frameBytes);
        return;
    }
    if (channels > kMaxFloatChannels) {
        throw std::out_of_range("Frame has too many channels");
    }
    const uint8_t* planes[kMaxFloatChannels] = {};
    for (uint64_t c = 0; c < channels; ++c) {
        const MediaDataBuffer& plane = frame.getBuffer(c);
        // All planes are checked before the first sample is written, so a short plane throws
        // without leaving part of the frame in the output.
        if ((first + count) * sizeof(float) > plane.length) {
            throw std::out_of_range("Buffer index out of range");
        }
        planes[c] = plane.data;
    }
    for (uint64_t i = first; i < first + count; ++i) {
        // Channels form the inner loop, which turns separate planes into interleaved output: both
        // channels of sample 0, then both of sample 1 for stereo.
        for (uint64_t c = 0; c < channels; ++c) {
            float sample = 0;
            // Copied bytewise because the plane is a byte buffer and need not be aligned for float
            // access.
            std::memcpy(&sample, planes[c] + i * sizeof(float), sizeof(float));
            out.writeSample(floatToS16(sample));
        }
    }
}

}  // namespace quorvel
