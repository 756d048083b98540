/*
 * Checks how the decoder factory chooses between GPU and software decoding. The fixture hands it a
 * callback that records the requested adapter and builds a fake acceleration context, so the live
 * contexts counted by the shared control show how many decoders are on the GPU, while a log
 * capture shows what was reported. The tests drive createDecoder through the cap, the switch, a
 * failing device, refused media types and thread reuse; the last one passes no callback and so
 * takes the factory's own route to a device.
 */
#include "bridge/context/tarvo_decoder_factory.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/accel/testing/fake_acceleration_context.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/asio_reactor.h"
#include "tests/support/log_capture.h"

namespace quorvel {
namespace {

using ffmpeg::testing::FakeAccelerationContext;
using ffmpeg::testing::FakeAccelerationControl;

class TarvoDecoderFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { log::setLogLevel("tarvodecoderfactory", log::Info); }
    void TearDown() override { log::resetLogLevels(); }

    // The callback uses control and adapters, which are declared below and so constructed later;
    // it may run only once the fixture is complete, as when a test asks for a decoder.
    TarvoDecoderFactory factory{std::make_shared<AsioReactor>(), [this](uint32_t adapter) {
                                    adapters.push_back(adapter);
                                    return std::make_shared<FakeAccelerationContext>(control);
                                }};
    std::shared_ptr<FakeAccelerationControl> control = std::make_shared<FakeAccelerationControl>();
    std::vector<uint32_t> adapters;
    testing::LogCapture log{"tarvodecoderfactory"};

    std::vector<std::shared_ptr<Decoder>> makeVideo(int count) {
        std::vector<std::shared_ptr<Decoder>> decoders;
        for (int i = 0; i < count; ++i) {
            decoders.push_back(factory.createDecoder(mtype::Video, mtype::H264));
        }
        return decoders;
    }
};

}  // namespace

TEST_F(TarvoDecoderFactoryTest, GpuDecodersAreCappedAndAFreedOneIsMadeAgain) {
    auto decoders = makeVideo(9);
    EXPECT_EQ(control->liveContexts(), 8) << "the ninth stream must decode in software";
    // A line is logged for each GPU decoder made, so the ninth request, which goes to software,
    // adds none.
    EXPECT_EQ(log.texts().size(), 8u);
    EXPECT_TRUE(log.contains("Active GPU decoders: 8"));
    // Freeing one takes the live count from 8 to 7, so the next request fits under the cap and
    // logs a ninth line that again says 8.
    decoders.erase(decoders.begin());
    decoders.push_back(factory.createDecoder(mtype::Video, mtype::H264));
    EXPECT_EQ(control->liveContexts(), 8);
    ASSERT_EQ(log.texts().size(), 9u);
    EXPECT_EQ(log.texts().back(), "Active GPU decoders: 8");
}

TEST_F(TarvoDecoderFactoryTest, TheMaximumAndTheSwitchDecideWhichDecodersUseTheGpu) {
    const struct {
        int maximum;
        bool enabled;
        int requested;
        int onGpu;
    } cases[] = {
        {8, true, 3, 3},  {0, true, 3, 0},
        {2, true, 3, 2},  {-1, true, 12, 12},  // compared as an unsigned count: no limit
        {8, false, 3, 0},
    };
    for (const auto& c : cases) {
        factory.setMaxGpuDecoders(c.maximum);
        factory.setGpuEnabled(c.enabled);
        // The decoders die at the end of each pass, so every case starts from zero live contexts;
        // with maximum 2 and 3 requests, two land on the GPU and the third falls back.
        auto decoders = makeVideo(c.requested);
        EXPECT_EQ(control->liveContexts(), c.onGpu)
            << "maximum " << c.maximum << (c.enabled ? " enabled" : " disabled");
    }
}

TEST_F(TarvoDecoderFactoryTest, AFailingGpuPathIsLoggedAndDecodesInSoftware) {
    control->failCreation("no DXVA2 device");
    factory.setGpuAdapterId(3);
    auto decoders = makeVideo(2);
    ASSERT_EQ(decoders.size(), 2u);
    EXPECT_NE(decoders[0], nullptr);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Failed to create GPU decoder: no DXVA2 device",
                                        "Failed to create GPU decoder: no DXVA2 device"}));
    // The adapter is recorded twice because a failure is not remembered: the second request tries
    // the GPU again.
    EXPECT_EQ(adapters, (std::vector<uint32_t>{3, 3}));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0].level, 2);
}

TEST_F(TarvoDecoderFactoryTest, AudioDecodesInSoftwareAndOtherMediaAreRefused) {
    EXPECT_NE(factory.createDecoder(mtype::Audio, mtype::Aac), nullptr);
    EXPECT_EQ(control->liveContexts(), 0);
    for (auto type : {mtype::Application, mtype::Unknown}) {
        try {
            factory.createDecoder(type, mtype::H264);
            ADD_FAILURE() << "media type " << type << " must be refused";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "No decoder support for media type");
        }
    }
}

TEST_F(TarvoDecoderFactoryTest, EveryDecoderRunsOnOnePoolMadeForTheFirst) {
    auto threads = [] {
        // Linux lists one directory per thread of the process here, so walking the entries counts
        // the threads.
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    auto first = factory.createDecoder(mtype::Video, mtype::H264);
    // A sanitizer may start a thread of its own with the first one made.
    const auto withPool = threads();
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    const auto hardwareThreads = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_GE(withPool - before, hardwareThreads);
    auto video = makeVideo(3);
    auto audio = factory.createDecoder(mtype::Audio, mtype::Aac);
    EXPECT_EQ(threads(), withPool)
        << "the pool's threads are made once, whatever the number of decoders";
}

TEST(TarvoDecoderFactoryDxva2, DecodesInSoftwareWhereThereIsNoDxva2) {
    testing::LogCapture log("tarvodecoderfactory");
    TarvoDecoderFactory factory(std::make_shared<AsioReactor>());
    EXPECT_NE(factory.createDecoder(mtype::Video, mtype::H264), nullptr);
    ASSERT_EQ(log.texts().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the reason after it open.
    EXPECT_EQ(log.texts()[0].rfind("Failed to create GPU decoder: ", 0), 0u) << log.texts()[0];
}

}  // namespace quorvel
