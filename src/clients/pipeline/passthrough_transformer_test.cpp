/*
 * Checks that PassthroughTransformer returns descriptions and samples unchanged and marks the
 * right sample as the first after a change. The tests start from one H.264 description, edit
 * single fields of it, feed it in again and read the flag that getOutputSample writes. Since that
 * flag is an out value the call may leave alone, tests preset it to the opposite of what they
 * expect wherever the difference matters.
 */
#include "clients/pipeline/passthrough_transformer.h"

#include <memory>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"

namespace quorvel {
namespace {

// Builds a fresh but equal description on each call, so feeding in two of them is no change unless
// a test edits one. The configuration needs its two blobs, the first of three bytes, because the
// change cases edit them by index. The audio description stays unset, which other tests rely on.
TrackMetadata h264Track() {
    TrackMetadata metadata;
    metadata.trackId = 1;
    metadata.trackInfo.mediaType = mtype::Video;
    metadata.trackInfo.codec = mtype::H264;
    metadata.trackInfo.clockRate = 90000;
    metadata.trackInfo.profile = 100;
    metadata.trackInfo.configuration = {{0x67, 0x64, 0x00}, {0x68, 0xee}};
    metadata.videoInfo = media::VideoInfo{1920, 1080};
    return metadata;
}

class PassthroughTransformerTest : public ::testing::Test {
protected:
    // The pool is declared before the transformer, so the transformer and any samples still queued
    // in it are destroyed before the fixture lets go of the pool.
    std::shared_ptr<SamplePool> samples_ =
        std::make_shared<SamplePool>(std::make_shared<BufferPool>(1024));
    PassthroughTransformer transformer_;
};

TEST_F(PassthroughTransformerTest, HasNoOutputDescriptionBeforeTheFirstInput) {
    TrackInfo info;
    media::VideoInfo video;
    media::AudioInfo audio;
    EXPECT_FALSE(transformer_.getOutputTrackInfo(info));
    EXPECT_FALSE(transformer_.getOutputVideoInfo(video));
    EXPECT_FALSE(transformer_.getOutputAudioInfo(audio));

    EXPECT_TRUE(transformer_.setInputTrackInfo(h264Track()));
    ASSERT_TRUE(transformer_.getOutputTrackInfo(info));
    EXPECT_EQ(info.codec, mtype::H264);
    EXPECT_EQ(info.configuration, h264Track().trackInfo.configuration);
    ASSERT_TRUE(transformer_.getOutputVideoInfo(video));
    EXPECT_EQ(video.width, 1920u);
    // A description has been set by now, but it has no audio part, and that alone makes the call
    // fail.
    EXPECT_FALSE(transformer_.getOutputAudioInfo(audio));
}

TEST_F(PassthroughTransformerTest, OnlyDecodingFieldsCountAsAChange) {
    const struct {
        const char* what;
        void (*edit)(TrackInfo&);
        bool changed;
    } cases[] = {
        {"nothing", [](TrackInfo&) {}, false},
        {"bit rate", [](TrackInfo& i) { i.bitRate = 4'000'000; }, false},
        {"auxiliary values",
         [](TrackInfo& i) {
             i.auxiliary64 = 9;
             i.auxiliary32 = 9;
         },
         false},
        {"media type", [](TrackInfo& i) { i.mediaType = mtype::Audio; }, true},
        {"codec", [](TrackInfo& i) { i.codec = mtype::Mjpeg; }, true},
        {"clock rate", [](TrackInfo& i) { i.clockRate = 1000; }, true},
        {"profile", [](TrackInfo& i) { i.profile = 66; }, true},
        {"number of blobs", [](TrackInfo& i) { i.configuration.pop_back(); }, true},
        {"length of a blob", [](TrackInfo& i) { i.configuration[1].push_back(0); }, true},
        {"bytes of a blob", [](TrackInfo& i) { i.configuration[0][2] = 0x1f; }, true},
    };
    for (const auto& c : cases) {
        // A new transformer for each case keeps a stored description or a pending change from
        // leaking into the next one.
        PassthroughTransformer transformer;
        transformer.setInputTrackInfo(h264Track());
        bool changed = false;
        transformer.addInputSample(samples_->allocateSample(1, 8));
        transformer.getOutputSample(changed);
        ASSERT_TRUE(changed) << "the first description is a change";

        TrackMetadata next = h264Track();
        c.edit(next.trackInfo);
        transformer.setInputTrackInfo(next);
        transformer.addInputSample(samples_->allocateSample(1, 8));
        // The flag is still true from the first sample, so the cases that expect false also prove
        // that the call writes false and does not merely skip the write.
        ASSERT_TRUE(transformer.getOutputSample(changed));
        EXPECT_EQ(changed, c.changed) << c.what;
    }
}

TEST_F(PassthroughTransformerTest, TheFirstSampleAfterAChangeCarriesIt) {
    transformer_.setInputTrackInfo(h264Track());
    bool changed = true;
    EXPECT_FALSE(transformer_.getOutputSample(changed)) << "an empty queue gives nothing";
    EXPECT_TRUE(changed) << "and leaves the out value untouched";

    MediaSamplePtr first = samples_->allocateSample(1, 8);
    MediaSamplePtr second = samples_->allocateSample(1, 8);
    transformer_.addInputSample(first);
    transformer_.addInputSample(second);
    // Cleared by hand so that the true expected below can only come from the call.
    changed = false;
    EXPECT_EQ(transformer_.getOutputSample(changed), first);
    EXPECT_TRUE(changed) << "the pending change survived the empty read";
    EXPECT_EQ(transformer_.getOutputSample(changed), second);
    EXPECT_FALSE(changed);

    // A repeated description resets a change that no sample has collected yet.
    TrackMetadata other = h264Track();
    other.trackInfo.profile = 66;
    // The first call compares profile 100 with 66 and raises the change; the second compares 66
    // with 66 and lowers it again before a sample is read.
    transformer_.setInputTrackInfo(other);
    transformer_.setInputTrackInfo(other);
    transformer_.addInputSample(samples_->allocateSample(1, 8));
    transformer_.getOutputSample(changed);
    EXPECT_FALSE(changed);
}

TEST_F(PassthroughTransformerTest, AnAbsentPictureOrAudioDescriptionClearsTheStoredOne) {
    TrackMetadata audio;
    audio.trackInfo.mediaType = mtype::Audio;
    audio.trackInfo.codec = mtype::Aac;
    audio.audioInfo = media::AudioInfo{48000, 2, 16};
    transformer_.setInputTrackInfo(audio);
    media::AudioInfo out;
    ASSERT_TRUE(transformer_.getOutputAudioInfo(out));
    EXPECT_EQ(out.sampleRate, 48000u);

    // The new metadata has no audio description, and assigning its empty optional drops the 48000
    // Hz one stored before.
    transformer_.setInputTrackInfo(h264Track());
    EXPECT_FALSE(transformer_.getOutputAudioInfo(out));
    media::VideoInfo video;
    EXPECT_TRUE(transformer_.getOutputVideoInfo(video));
}

}  // namespace
}  // namespace quorvel
