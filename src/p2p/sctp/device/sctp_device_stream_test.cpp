// A simulated device's live stream over a peer-to-peer link, through the stream
// retriever and the demultiplexer: the device's end is libnice and usrsctp
// (nice_peer), relaying the SCTP stream to the simulator's TCP port.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/retriever/ryx_stream_retriever.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "p2p/sctp/peer_to_peer_link.h"
#include "p2p/sctp/sctp_ice_session_link_factory.h"
#include "p2p/sctp/sctp_udp_service.h"
#include "playback/demux/stream_demultiplexer.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/device/sending_order.h"
#include "tests/support/loop_wait.h"
#include "tests/support/nice_sctp_peer.h"
#include "tests/support/peer_required.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/reference_media.h"
#include "tests/support/retriever_doubles.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::CountingSink;
using testing::FixedTokenRequester;
using testing::device::DeviceSimulator;
using testing::device::MediaLayout;
using testing::device::referenceDeviceMedia;
using testing::device::SimulatedMedia;
using testing::device::StreamOptions;

// The path comes from the build; an empty one makes the test's first requirement fail before
// anything is started.
constexpr const char* kNicePeer = TARVO_NICE_PEER;
constexpr uint16_t kStreamPort = 8887;

// Connects every described track to a sink of its own that takes everything.
class TrackSinks : public StreamDemultiplexer::Observer {
public:
    TrackSinks(StreamDemultiplexer& demux, std::shared_ptr<Reactor> reactor)
        : demux_(demux), reactor_(std::move(reactor)) {}
    void onNewSection() override {}
    void handleTrackInfo(int32_t trackId, const TrackInfo&) override {
        // The lookup creates an empty entry the first time a track is described. When the same
        // track is described again its sink is found, so it is not connected twice and its earlier
        // samples stay counted.
        auto& sink = tracks[trackId];
        if (!sink) {
            sink = std::make_unique<CountingSink>();
            connectPipeline<StreamPipelineElement>(demux_.getTrackSource(trackId), sink->sink,
                                                   reactor_);
        }
    }
    void onLiveStatus(const LiveStatus&) override {}
    void onStreamEvent(const StreamEvent&) override {}

    // Sums over all tracks, because the test waits for the whole stream and not for one track. It
    // reads what the reactor's callbacks fill, so the test calls it on the loop.
    size_t samples() const {
        size_t n = 0;
        for (const auto& [id, sink] : tracks) {
            n += sink->samples();
        }
        return n;
    }

    std::map<int32_t, std::unique_ptr<CountingSink>> tracks;

private:
    StreamDemultiplexer& demux_;
    std::shared_ptr<Reactor> reactor_;
};

TEST(SctpDeviceStreamTest, LiveStreamPlaysThroughRetrieverAndDemultiplexerOverLibniceSctp) {
    TARVO_REQUIRE_AVAILABLE(std::strlen(kNicePeer) != 0, "libnice (the nice_peer program)");
    const auto media = referenceDeviceMedia();
    TARVO_REQUIRE_AVAILABLE(media != nullptr, testing::kReferenceMediaTool);
    DeviceSimulator device;
    device.streamOnStart(media, StreamOptions{});
    // The number to wait for is taken from the media itself, so the test holds no count of its own
    // that could drift from the reference material.
    const size_t total = media->samples(MediaLayout{}).size();

    testing::ReactorThread loop;
    testing::NiceSctpPeer nice(loop, kNicePeer, device.port(), device.port());
    // A fatal check is fine here, since nothing that must be destroyed on the loop has been made
    // yet.
    ASSERT_TRUE(nice.connect()) << nice.output();

    auto buffers = std::make_shared<BufferPool>(1024);
    auto samplePool = std::make_shared<SamplePool>(buffers);
    // Declared outside the lambdas because they are filled in one runSync call, used while the
    // stream plays and released in another.
    std::shared_ptr<SctpUdpService> service;
    std::shared_ptr<PeerToPeerLink> link;
    std::shared_ptr<RyxStreamRetriever> retriever;
    // Made, used and destroyed on the loop, like everything of the reactor's.
    std::unique_ptr<StreamDemultiplexer> demux;
    std::unique_ptr<TrackSinks> tracks;
    loop.runSync([&] {
        demux = std::make_unique<StreamDemultiplexer>();
        tracks = std::make_unique<TrackSinks>(*demux, loop.reactor());
        service = std::make_shared<SctpUdpService>(loop.reactor());
        // The link is made from a session that is already connected, as the factory requires. The
        // factory itself is a temporary and is gone after this statement, while the link stays.
        link = SctpIceSessionLinkFactory(loop.reactor(), service).createLink(nice.session);
        auto client = std::make_shared<SocketRyxConnectClient>(
            loop.reactor(), link, samplePool,
            SocketAddress(inet::PointToPoint, std::string(), kStreamPort));
        retriever = std::make_shared<RyxStreamRetriever>(loop.reactor(), client, "camera-1", "main",
                                                         Uri("rtsp://cam/main"));
        retriever->setTokenRequester(
            std::make_shared<FixedTokenRequester>(loop.reactor(), "token-1"));
        // Observer and pipeline are in place before startLive, so the first track description
        // already finds a sink to connect.
        demux->setObserver(tracks.get());
        connectPipeline<StreamPipelineElement>(retriever->source(), demux->getInputSink(),
                                               loop.reactor());
        retriever->startLive();
    });
    device.controls().requireStreamToken("token-1");
    // The condition accepts more samples than expected and the exact count is compared afterwards,
    // so surplus samples fail there. The check is not fatal: returning here would skip the release
    // on the loop below.
    EXPECT_TRUE(testing::waitOnLoop(
        loop, [&] { return tracks->samples() >= total; }, 20s))
        << nice.output();
    loop.runSync([&] {
        EXPECT_EQ(tracks->samples(), total);
        EXPECT_EQ(tracks->tracks.size(), 2u);
        for (const auto& [id, sink] : tracks->tracks) {
            // In the order the device sent them, by their place in decode order.
            testing::device::SendingOrder order(*media);
            int64_t previous = 0;
            for (const auto& element : sink->elements) {
                const auto* got = std::get_if<MediaStreamElement>(&element);
                // Elements of other kinds, and media elements without a sample, are passed over.
                if (got != nullptr && got->sample) {
                    const SampleInfo& info = got->sample->info;
                    EXPECT_EQ(info.trackId, id);
                    const int64_t sent = order.sentAt(
                        info.trackId, static_cast<int64_t>(info.time.toTimestamp()), info.frameEnd);
                    // Equal places are allowed, so samples may share one, and the first may be at
                    // 0; only a step backwards fails.
                    EXPECT_GE(sent, previous);
                    previous = sent;
                }
            }
        }
        EXPECT_TRUE(link->isUp());
        // Released from the source onwards: the retriever feeds the demultiplexer, which was given
        // a plain pointer to the track sinks and so goes before them. The link goes before the
        // service it was made with.
        retriever.reset();
        demux.reset();
        tracks.reset();
        link.reset();
        service.reset();
    });
    // Work the release left on the loop gets its turn while the loop and the peer still exist.
    testing::drainLoop(loop);
}

}  // namespace
}  // namespace quorvel
