/*
 * Checks a clock-driven implementation of the DirectSound calls by moving time by hand and
 * comparing cursors, result codes and captured audio with worked numbers. The fixture installs a
 * microsecond clock backed by now_ and creates a device at priority level; advanceMs is what makes
 * playback progress. Tests that need a secondary buffer call makeSecondary before writeRamp or
 * cursors, which work on buffer_.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/dsound/direct_sound8.h"
#include "platform/dsound/sound_controls.h"

namespace quorvel::dsound {
namespace {

// 16 kHz mono 16-bit: 32 bytes per millisecond.
constexpr WaveFormatEx kMono16k{kWaveFormatPcm, 1, 16000, 32000, 2, 16, 0};
constexpr uint32_t kRingBytes = 3200;  // 100 ms

class DirectSoundStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        setClock([this] { return now_.load(); });
        // Failures and captured audio live outside the fixture, so what an earlier test left is
        // cleared before the first call that could meet it.
        clearFailures();
        clearPlayedAudio();
        ASSERT_EQ(DirectSoundCreate8(nullptr, &sound_, nullptr), win32::kOk);
        ASSERT_EQ(sound_->SetCooperativeLevel(nullptr, kCoopPriority), win32::kOk);
    }

    void TearDown() override {
        // Destroying a buffer reads the clock to capture its last audio, so the releases come
        // before the clock, whose lambda points at this fixture, is removed.
        if (buffer_ != nullptr) {
            buffer_->Release();
        }
        sound_->Release();
        clearFailures();
        clearPlayedAudio();
        setClock(nullptr);
    }

    // The fixture keeps the one reference and drops it in TearDown. A second call in the same test
    // would overwrite the pointer without releasing the first buffer.
    IDirectSoundBuffer* makeSecondary(uint32_t bytes = kRingBytes) {
        BufferDesc desc;
        desc.flags = kCapsCtrlVolume | kCapsGetCurrentPosition2;
        desc.bufferBytes = bytes;
        desc.format = &kMono16k;
        EXPECT_EQ(sound_->CreateSoundBuffer(&desc, &buffer_, nullptr), win32::kOk);
        return buffer_;
    }

    // Writes `bytes` bytes from `offset`, each the running index `next` mod 251.
    void writeRamp(uint32_t offset, uint32_t bytes, uint32_t& next) {
        void* r1 = nullptr;
        void* r2 = nullptr;
        uint32_t n1 = 0;
        uint32_t n2 = 0;
        ASSERT_EQ(buffer_->Lock(offset, bytes, &r1, &n1, &r2, &n2, 0), win32::kOk);
        ASSERT_EQ(n1 + n2, bytes);
        for (uint32_t i = 0; i < n1; ++i) {
            // 251 does not divide the ring size, so an offset gets another value on the next pass:
            // index 3200 writes 188 where index 0 wrote 0, and stale bytes show.
            static_cast<uint8_t*>(r1)[i] = static_cast<uint8_t>(next++ % 251);
        }
        for (uint32_t i = 0; i < n2; ++i) {
            static_cast<uint8_t*>(r2)[i] = static_cast<uint8_t>(next++ % 251);
        }
        ASSERT_EQ(buffer_->Unlock(r1, n1, r2, n2), win32::kOk);
    }

    std::pair<uint32_t, uint32_t> cursors() {
        uint32_t play = 0;
        uint32_t write = 0;
        EXPECT_EQ(buffer_->GetCurrentPosition(&play, &write), win32::kOk);
        return {play, write};
    }

    void advanceMs(int64_t ms) { now_ += ms * 1000; }

    std::atomic<int64_t> now_{5'000'000};
    IDirectSound8* sound_ = nullptr;
    IDirectSoundBuffer* buffer_ = nullptr;
};

TEST_F(DirectSoundStandInTest,
       PlayCursorMovesAtTheByteRateAndWrapsWriteCursorLeadsOnlyWhilePlaying) {
    makeSecondary();
    EXPECT_EQ(cursors(), std::make_pair(0u, 0u));
    advanceMs(50);
    EXPECT_EQ(cursors(), std::make_pair(0u, 0u)) << "a stopped buffer keeps its cursors";

    ASSERT_EQ(buffer_->Play(0, 0, kPlayLooping), win32::kOk);
    EXPECT_EQ(cursors(), std::make_pair(0u, 320u)) << "the write cursor leads by 10 ms";
    advanceMs(30);
    EXPECT_EQ(cursors(), std::make_pair(960u, 1280u));
    advanceMs(80);  // 110 ms in a 100 ms ring
    // 110 * 32 = 3520 bytes, less one ring of 3200, puts the play cursor at 320.
    EXPECT_EQ(cursors(), std::make_pair(320u, 640u));

    ASSERT_EQ(buffer_->Stop(), win32::kOk);
    advanceMs(40);
    // Stopping freezes the play cursor and drops the write lead, so the 40 ms since then count for
    // nothing.
    EXPECT_EQ(cursors(), std::make_pair(320u, 320u));
    ASSERT_EQ(buffer_->SetCurrentPosition(0), win32::kOk);
    EXPECT_EQ(cursors(), std::make_pair(0u, 0u));

    ASSERT_EQ(buffer_->Play(0, 0, kPlayLooping), win32::kOk);
    advanceMs(10);
    // No buffer call follows the last advance, so playedAudio itself has to bring the capture up
    // to date. One capture holds 110 + 10 ms in two spans; the second starts at 5000 + 50 + 110 +
    // 40 = 5200 ms.
    const auto played = playedAudio().at(0);
    ASSERT_EQ(played.spans.size(), 2u);
    EXPECT_EQ(played.spans[0].startMicros, 5'050'000);
    EXPECT_EQ(played.spans[0].firstByte, 0u);
    EXPECT_EQ(played.spans[1].startMicros, 5'200'000);
    EXPECT_EQ(played.spans[1].firstByte, 110u * 32);
    EXPECT_EQ(played.bytes.size(), 120u * 32);
}

TEST_F(DirectSoundStandInTest, LockNearTheEndHandsOutTwoRegionsAndRefusesBadRanges) {
    makeSecondary();
    void* r1 = nullptr;
    void* r2 = nullptr;
    uint32_t n1 = 0;
    uint32_t n2 = 0;
    ASSERT_EQ(buffer_->Lock(3000, 500, &r1, &n1, &r2, &n2, 0), win32::kOk);
    // 200 bytes remain from 3000 to the end at 3200; the other 300 start at the beginning of the
    // ring, which the pointer comparison confirms.
    EXPECT_EQ(n1, 200u);
    EXPECT_EQ(n2, 300u);
    EXPECT_EQ(static_cast<uint8_t*>(r1) - 3000, static_cast<uint8_t*>(r2));
    EXPECT_EQ(buffer_->Lock(0, 10, &r1, &n1, &r2, &n2, 0), kErrInvalidParam)
        << "a second lock before Unlock";
    // The refused Lock left the four outputs alone, so they still describe the first one.
    ASSERT_EQ(buffer_->Unlock(r1, n1, r2, n2), win32::kOk);

    EXPECT_EQ(buffer_->Lock(kRingBytes, 10, &r1, &n1, &r2, &n2, 0), kErrInvalidParam);
    EXPECT_EQ(buffer_->Lock(0, kRingBytes + 2, &r1, &n1, &r2, &n2, 0), kErrInvalidParam);
    EXPECT_EQ(buffer_->Lock(0, 0, &r1, &n1, &r2, &n2, 0), kErrInvalidParam);
}

TEST_F(DirectSoundStandInTest, KeepsWhatThePlayCursorPassedInOrderAcrossTheWrap) {
    makeSecondary();
    uint32_t next = 0;
    writeRamp(0, kRingBytes, next);
    ASSERT_EQ(buffer_->Play(0, 0, kPlayLooping), win32::kOk);
    advanceMs(60);
    // Lock captures the 60 ms already played before it hands the region out. They are 60 * 32 =
    // 1920 bytes, so the rewrite ends where the play cursor stands.
    writeRamp(0, 1920, next);  // what was played is rewritten with the ramp's next bytes
    advanceMs(70);             // 130 ms: wraps once into the rewritten bytes

    const auto played = playedAudio();
    ASSERT_EQ(played.size(), 1u);
    // 4160 bytes: one whole ring, then 960 of the 1920 rewritten.
    ASSERT_EQ(played[0].bytes.size(), 130u * 32);
    EXPECT_EQ(played[0].format.samplesPerSec, 16000u);
    // The first pass heard the first ramp, the second the bytes rewritten after it.
    for (size_t i = 0; i < played[0].bytes.size(); ++i) {
        ASSERT_EQ(played[0].bytes[i], i % 251) << "byte " << i;
    }
}

TEST_F(DirectSoundStandInTest, PlayWithoutLoopingStopsAtTheEnd) {
    makeSecondary();
    ASSERT_EQ(buffer_->Play(0, 0, 0), win32::kOk);
    advanceMs(250);
    // 250 ms would be 8000 bytes, but the single pass ends at 3200. Reaching the end stops and
    // rewinds the buffer, so both cursors read 0 with no lead.
    EXPECT_EQ(playedAudio()[0].bytes.size(), kRingBytes);
    EXPECT_EQ(cursors(), std::make_pair(0u, 0u));
}

TEST_F(DirectSoundStandInTest, InjectedFailuresAnswerTheirResultForTheirCount) {
    makeSecondary();
    // A count of 1 spends the failure on one call; without a count, as further down, it lasts
    // until clearFailures.
    failCall(Call::Play, kErrGeneric, 1);
    EXPECT_EQ(buffer_->Play(0, 0, kPlayLooping), kErrGeneric);
    EXPECT_EQ(buffer_->Play(0, 0, kPlayLooping), win32::kOk);

    failCall(Call::GetCurrentPosition, kErrGeneric);
    uint32_t play = 0;
    uint32_t write = 0;
    EXPECT_EQ(buffer_->GetCurrentPosition(&play, &write), kErrGeneric);
    EXPECT_EQ(buffer_->GetCurrentPosition(&play, &write), kErrGeneric);
    clearFailures();
    EXPECT_EQ(buffer_->GetCurrentPosition(&play, &write), win32::kOk);

    emptyLocks(1);
    // The outputs go in as something other than null and 0, to show that an empty lock clears
    // them.
    void* r1 = reinterpret_cast<void*>(1);
    void* r2 = nullptr;
    uint32_t n1 = 7;
    uint32_t n2 = 0;
    ASSERT_EQ(buffer_->Lock(0, 100, &r1, &n1, &r2, &n2, 0), win32::kOk);
    EXPECT_EQ(r1, nullptr);
    EXPECT_EQ(n1, 0u);
    // The empty lock left nothing to give back, so this one succeeds with no Unlock in between.
    ASSERT_EQ(buffer_->Lock(0, 100, &r1, &n1, &r2, &n2, 0), win32::kOk);
    EXPECT_EQ(n1, 100u);
    EXPECT_EQ(buffer_->Unlock(r1, n1, r2, n2), win32::kOk);

    failCall(Call::Create, kErrGeneric, 1);
    IDirectSound8* other = nullptr;
    EXPECT_EQ(DirectSoundCreate8(nullptr, &other, nullptr), kErrGeneric);
}

TEST_F(DirectSoundStandInTest, PrimaryBufferTakesItsFormatAtPriorityLevelAndVolumeInRange) {
    IDirectSound8* plain = nullptr;
    ASSERT_EQ(DirectSoundCreate8(nullptr, &plain, nullptr), win32::kOk);
    BufferDesc primaryDesc;
    primaryDesc.flags = kCapsPrimaryBuffer | kCapsCtrlVolume;
    IDirectSoundBuffer* primary = nullptr;
    EXPECT_EQ(plain->CreateSoundBuffer(&primaryDesc, &primary, nullptr), kErrUninitialized)
        << "no buffer before a cooperative level";
    ASSERT_EQ(plain->SetCooperativeLevel(nullptr, kCoopNormal), win32::kOk);
    ASSERT_EQ(plain->CreateSoundBuffer(&primaryDesc, &primary, nullptr), win32::kOk);
    const WaveFormatEx stereo16k{kWaveFormatPcm, 2, 16000, 64000, 4, 16, 0};
    // The level is settled when the primary buffer is created: this one came from a device at
    // normal level, the one made from sound_ below has priority.
    EXPECT_EQ(primary->SetFormat(&stereo16k), kErrPriorityLevelNeeded);
    primary->Release();
    plain->Release();

    ASSERT_EQ(sound_->CreateSoundBuffer(&primaryDesc, &primary, nullptr), win32::kOk);
    EXPECT_EQ(primary->SetFormat(&stereo16k), win32::kOk);
    EXPECT_EQ(primary->SetVolume(-1000), win32::kOk);
    int32_t volume = 0;
    EXPECT_EQ(primary->GetVolume(&volume), win32::kOk);
    EXPECT_EQ(volume, -1000);
    EXPECT_EQ(primary->SetVolume(-10001), kErrInvalidParam);
    EXPECT_EQ(primary->SetVolume(1), kErrInvalidParam);
    void* buffer8 = nullptr;
    EXPECT_EQ(primary->QueryInterface(kIidDirectSoundBuffer8, &buffer8), kErrNoInterface);
    primary->Release();
}

TEST_F(DirectSoundStandInTest, SecondaryBufferAnswersTheBuffer8InterfaceAndChecksItsDescription) {
    makeSecondary();
    void* buffer8 = nullptr;
    ASSERT_EQ(buffer_->QueryInterface(kIidDirectSoundBuffer8, &buffer8), win32::kOk);
    EXPECT_EQ(buffer8, static_cast<IDirectSoundBuffer8*>(static_cast<void*>(buffer_)));
    // QueryInterface added a reference, dropped here; buffer_ keeps its own.
    static_cast<IDirectSoundBuffer8*>(buffer8)->Release();

    BufferDesc desc;
    desc.bufferBytes = 3;  // not whole sample frames
    desc.format = &kMono16k;
    IDirectSoundBuffer* other = nullptr;
    EXPECT_EQ(sound_->CreateSoundBuffer(&desc, &other, nullptr), kErrInvalidParam);
    WaveFormatEx wrongRate = kMono16k;
    wrongRate.avgBytesPerSec = 1;
    // From here a description has one fault at a time: first a byte rate of 1 where 16000 * 2 =
    // 32000 is due, then a record size of 36 instead of 40.
    desc.bufferBytes = 100;
    desc.format = &wrongRate;
    EXPECT_EQ(sound_->CreateSoundBuffer(&desc, &other, nullptr), kErrBadFormat);
    desc.size = 36;
    desc.format = &kMono16k;
    EXPECT_EQ(sound_->CreateSoundBuffer(&desc, &other, nullptr), kErrInvalidParam);
}

TEST_F(DirectSoundStandInTest, WritesPlayedAudioAsAWaveFile) {
    PlayedAudio audio{kMono16k, {1, 2, 3, 4}, {}, false};
    const std::string path =
        ::testing::TempDir() + "dsound_played_" + std::to_string(::getpid()) + ".wav";
    ASSERT_TRUE(writeWav(audio, path));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // Removed before the checks, so a failed assertion leaves no file behind.
    std::remove(path.c_str());
    // A 44-byte header and 4 bytes of samples. The RIFF length leaves out the first 8 bytes, hence
    // 40, and the rate is read low byte first.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    EXPECT_EQ(bytes[4], 40);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(bytes[24] | bytes[25] << 8, 16000);
    EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
    EXPECT_EQ(bytes[40], 4);
    EXPECT_EQ(bytes[44], 1);
    EXPECT_FALSE(writeWav(audio, path + ".missing/played.wav"));
}

}  // namespace
}  // namespace quorvel::dsound
