#pragma once

// Live play of the simulated camera "cam-1" through a cloud connect client into a
// counting sink, as the cloud end-to-end tests do it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "clients/retriever/ryx_stream_retriever.h"
#include "cloud/connection/cloud_device_connection.h"
#include "foundation/buffers/data_pipeline.h"
#include "http/message/uri.h"
#include "ryx/connect/ryx_connect_client.h"
#include "tests/support/loop_wait.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/retriever_doubles.h"

namespace quorvel::testing {

// The retriever of the stream, started live; the connect client is made and the
// retriever wired on the reactor thread, which owns both.
inline std::shared_ptr<RyxStreamRetriever> startLiveRetriever(
    ReactorThread& thread, const std::function<std::shared_ptr<RyxConnectClient>()>& makeConnect,
    CountingSink& sink, const RetrieverSettings& settings) {
    std::shared_ptr<RyxStreamRetriever> retriever;
    thread.runSync([&] {
        retriever = std::make_shared<RyxStreamRetriever>(thread.reactor(), makeConnect(), "cam-1",
                                                         "main", Uri("rtsp://cam/main"), settings);
        connectPipeline(retriever->source(), std::weak_ptr<StreamPipelineSink>(sink.sink),
                        thread.reactor());
        retriever->startLive();
    });
    return retriever;
}

// True once `count` more samples than now have reached the sink within `wait`.
inline bool moreSamplesArrive(ReactorThread& thread, CountingSink& sink, size_t count,
                              std::chrono::milliseconds wait) {
    size_t start = 0;
    thread.runSync([&] { start = sink.samples(); });
    return waitOnLoop(
        thread, [&] { return sink.samples() >= start + count; }, wait);
}

inline cloudconn::CloudConnectionType connectionTypeOf(ReactorThread& thread,
                                                       CloudDeviceConnection& connection) {
    cloudconn::CloudConnectionType read = cloudconn::None;
    thread.runSync([&] { read = connection.connectionType(); });
    return read;
}

}  // namespace quorvel::testing
