// How long a cloud device connection takes from its connect to the first sample of
// a live stream at the stream retriever, with the device's ICE agent behind a
// masquerading NAT in network namespaces and coturn as both sides' STUN server. A
// connect logs in to the service and through the device's relay, negotiates ICE
// through the relay's signalling (on the peer-to-peer path) and starts the stream
// over the SCTP link, or over a WebSocket through the relay. The reference, in the
// same run and topology: libnice's own connect between two agents, one behind the
// NAT and one beside the engine, plus the same device login and relay sign-on
// alone. One round is one connect; the rates are connects per second, and the
// reported time is ours per connect.
//
// Needs root (namespaces), coturn, libnice (the nice_peer program), python3 and
// ffmpeg; skips with a message otherwise.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "clients/retriever/ryx_stream_retriever.h"
#include "cloud/connect/cloud_ryx_connect_client.h"
#include "cloud/connection/cloud_client_factory.h"
#include "cloud/connection/tebo_cloud_device_connection.h"
#include "cloud/device/cloud_device_login_session.h"
#include "cloud/relay/http_relay_login_client.h"
#include "cloud/service/cloud_service_client.h"
#include "cloud/service/http_cloud_service_login_session.h"
#include "foundation/base/pseudo_random_source.h"
#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"
#include "foundation/net/asio_socket_factory.h"
#include "foundation/net/net_name_resolver.h"
#include "foundation/net/system_local_network_info.h"
#include "foundation/tls/async_ssl_socket_factory.h"
#include "http/client/http_connection_pool.h"
#include "http/client/net_http_client.h"
#include "http/client/net_http_connector.h"
#include "http/cookies/memory_cookie_store.h"
#include "tests/support/child_process.h"
#include "tests/support/cloud_nat_topology.h"
#include "tests/support/cloud_service_peer.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/device/device_web_server.h"
#include "tests/support/device/reference_device_media.h"
#include "tests/support/loop_wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/test_pki.h"

namespace {

using namespace quorvel;
using testing::CloudNatTopology;
using testing::CloudServicePeer;
using testing::IceNatTopology;
using Clock = std::chrono::steady_clock;

constexpr const char* kNicePeer = TARVO_NICE_PEER;
constexpr const char* kTenant = "tenant 7";
constexpr const char* kDeviceId = "cam-1";
constexpr auto kRoundDeadline = std::chrono::seconds(30);

// Notes when the first sample of a start reaches it; the rest is let go.
class FirstSampleSink {
public:
    FirstSampleSink() { sink->setReadyCallback(makeDelegate<&FirstSampleSink::onReady>(this)); }
    std::shared_ptr<StreamPipelineSink> sink = std::make_shared<StreamPipelineSink>();
    std::atomic<bool> arrived{false};
    Clock::time_point at;

private:
    void onReady() {
        if (!sink->hasInput()) {
            return;
        }
        const auto* media = std::get_if<MediaStreamElement>(&sink->element());
        if (media != nullptr && media->sample && !arrived) {
            at = Clock::now();
            arrived = true;
        }
        sink->discard();
    }
};

// What lives for the whole run. Made on the benchmark thread, which the topology
// puts in its public namespace for the rest of the program, before anything opens
// a socket or starts a thread.
class World {
public:
    World() {
        if (!nat.ok()) {
            missing = nat.error();
        } else if (std::strlen(kNicePeer) == 0) {
            missing = "libnice (the nice_peer program)";
        } else if (testing::findProgram("python3").empty()) {
            missing = "python3";
        } else if (!(media = testing::device::referenceDeviceVideo())) {
            missing = "ffmpeg (the reference clip)";
        }
        if (!missing.empty()) {
            return;
        }
        service = CloudServicePeer::start();
        service->command(nat.agentNetworkCommand());
        tls->loadVerifyFile(testing::TestPki::shared().caCert());
        thread.runSync([&] {
            const auto& reactor = thread.reactor();
            client = std::make_shared<NetHttpClient>(reactor, buffers, connectors);
            client->setCookieStore(std::make_shared<MemoryCookieStore>(reactor->timeProvider()));
            factory = std::make_unique<CloudClientFactory>(
                reactor, sockets, client, buffers, std::make_shared<NetNameResolver>(reactor),
                std::make_shared<SystemLocalNetworkInfo>(), std::make_shared<PseudoRandomSource>(),
                CloudNatTopology::stunServer(), Uri(service->loginUrl()));
        });
    }
    ~World() {
        thread.runSync([&] {
            factory.reset();
            client.reset();
        });
        testing::drainLoop(thread);
    }

    // A device session over a fresh service login session, as a new cloud session
    // connecting its first device has.
    std::shared_ptr<CloudDeviceLoginSession> freshDeviceSession() {
        const auto& reactor = thread.reactor();
        const Uri login(service->loginUrl());
        auto serviceSession =
            std::make_shared<HttpCloudServiceLoginSession>(reactor, client, login);
        serviceSession->setCredentials(
            Credentials{CloudServicePeer::kUser, CloudServicePeer::kPassword});
        auto serviceClient =
            std::make_shared<CloudServiceClient>(reactor, client, serviceSession, login, true);
        return factory->createDeviceLoginSession(std::make_shared<HttpRelayLoginClientFactory>(
            reactor, client, serviceClient, kTenant, kDeviceId, Credentials{}));
    }

    CloudNatTopology nat;
    std::string missing;
    std::shared_ptr<const testing::device::SimulatedMedia> media;
    std::unique_ptr<CloudServicePeer> service;
    testing::ReactorThread thread;
    std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(1024);
    std::shared_ptr<AsioSocketFactory> sockets =
        std::make_shared<AsioSocketFactory>(thread.reactor());
    std::shared_ptr<AsyncSslSocketFactory> tls =
        std::make_shared<AsyncSslSocketFactory>(thread.reactor(), sockets);
    std::shared_ptr<NetHttpConnectorFactory> connectors = std::make_shared<NetHttpConnectorFactory>(
        thread.reactor(), sockets, tls, std::make_shared<NetNameResolver>(thread.reactor()));
    std::shared_ptr<NetHttpClient> client;
    std::unique_ptr<CloudClientFactory> factory;
};

World& world() {
    static World made;
    return made;
}

// A device of its own for each round, since the simulator takes a handful of
// connections in its life; the service's agents and relay lead to it.
class RoundDevice {
public:
    explicit RoundDevice(World& w) : simulator_(CloudNatTopology::deviceHost()), web_(simulator_) {
        testing::device::StreamOptions endless;
        endless.liveLoop = true;
        simulator_.streamOnStart(w.media, endless);
        const std::string port = std::to_string(simulator_.port());
        w.service->command("device-web " + web_.authority());
        w.service->command("device-agent " + std::string(kNicePeer) + " " + port + " " + port);
    }

private:
    testing::device::DeviceSimulator simulator_;
    testing::device::DeviceWebServer web_;
};

// One connect of ours to its first sample; empty when it did not come, or not over
// the path asked for.
std::optional<double> connectToFirstSample(World& w, bool allowIce) {
    RoundDevice device(w);
    FirstSampleSink sink;
    std::shared_ptr<TeboCloudDeviceConnection> connection;
    std::shared_ptr<RyxStreamRetriever> retriever;
    std::shared_ptr<SamplePool> samples = std::make_shared<SamplePool>(w.buffers);
    const auto start = Clock::now();
    w.thread.runSync([&] {
        const auto& reactor = w.thread.reactor();
        connection = std::make_shared<TeboCloudDeviceConnection>(
            reactor, w.client, w.freshDeviceSession(), w.factory->getIceConnectClientFactory(),
            allowIce);
        retriever = std::make_shared<RyxStreamRetriever>(
            reactor,
            std::make_shared<CloudRyxConnectClient>(reactor, w.buffers, samples,
                                                    std::make_shared<PseudoRandomSource>(),
                                                    connection, true),
            "cam-1", "main", Uri("rtsp://cam/main"));
        connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink), reactor);
        retriever->startLive();
    });
    const bool arrived = testing::waitUntil([&] { return sink.arrived.load(); }, kRoundDeadline);
    cloudconn::CloudConnectionType type = cloudconn::None;
    w.thread.runSync([&] {
        type = connection->connectionType();
        retriever.reset();
        connection.reset();
    });
    testing::drainLoop(w.thread);
    w.service->command("stop-agents");
    const auto expected = allowIce ? cloudconn::PeerToPeer : cloudconn::Relayed;
    if (!arrived || type != expected) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(sink.at - start).count();
}

// The creds and cand lines a nice_peer printed, as the other agent reads them.
std::string niceDescription(const std::string& output) {
    std::istringstream lines(output);
    std::string description;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("creds ", 0) == 0 || line.rfind("cand ", 0) == 0) {
            description += line + "\n";
        }
    }
    return description + "go\n";
}

// The reference's round: the device login and relay sign-on alone, then libnice
// connecting to libnice across the NAT, until both agents have a working pair
// (libnice's "connected": data flows; "ready" only follows once every other check
// has ended); empty when either did not complete.
std::optional<double> referenceConnect(World& w) {
    const auto start = Clock::now();
    std::shared_ptr<CloudDeviceLoginSession> session;
    std::atomic<bool> loggedIn{false};
    std::atomic<unsigned> code{~0u};
    AsyncHandle owner;
    w.thread.runSync([&] {
        session = w.freshDeviceSession();
        session->login(owner, [&](unsigned result, const std::shared_ptr<RelayLoginInfo>&) {
            code = result;
            loggedIn = true;
        });
    });
    const bool logged = testing::waitUntil([&] { return loggedIn.load(); }, kRoundDeadline);
    w.thread.runSync([&] { session.reset(); });
    if (!logged || code != 0) {
        return std::nullopt;
    }
    const std::string stunPort = std::to_string(CloudNatTopology::kStunPort);
    testing::ChildProcess device(w.nat.behindNat(
        {kNicePeer, IceNatTopology::kPublicIp, stunPort, "--local", IceNatTopology::kClientIp}));
    testing::ChildProcess engineSide({kNicePeer, IceNatTopology::kPublicIp, stunPort, "--local",
                                      IceNatTopology::kPublicIp, "--controlling"});
    if (!device.waitForOutput("gathered") || !engineSide.waitForOutput("gathered") ||
        !device.writeInput(niceDescription(engineSide.output())) ||
        !engineSide.writeInput(niceDescription(device.output())) ||
        !engineSide.waitForOutput("state connected") || !device.waitForOutput("state connected")) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void connectBenchmark(benchmark::State& state, bool allowIce) {
    World& w = world();
    if (!w.missing.empty()) {
        state.SkipWithError(("not available: " + w.missing).c_str());
        return;
    }
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        const std::optional<double> connect = connectToFirstSample(w, allowIce);
        const std::optional<double> libnice = referenceConnect(w);
        if (!connect || !libnice) {
            state.SkipWithError(!connect ? "a connect did not reach its first sample over its path"
                                         : "the libnice reference did not connect");
            return;
        }
        state.SetIterationTime(*connect);
        ours += *connect;
        reference += *libnice;
    }
    const auto rounds = static_cast<double>(state.iterations());
    bench::reportRates(state, rounds / ours, rounds / reference);
}

void BM_CloudConnectPeerToPeerToFirstSample(benchmark::State& state) {
    connectBenchmark(state, true);
}
void BM_CloudConnectRelayedToFirstSample(benchmark::State& state) {
    connectBenchmark(state, false);
}

BENCHMARK(BM_CloudConnectPeerToPeerToFirstSample)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudConnectRelayedToFirstSample)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
