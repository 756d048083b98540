/*
 * Runs an independent WebSocket implementation as a child process and opens upgraded connections
 * to such a peer. Tests ask missing whether the peer can run, construct it, and then call
 * upgradeToWebSocket with its port. That function works from the test thread: it starts each
 * socket operation on the reactor thread and waits for the recorder to count its completion. The
 * peer tells what it saw through a report file, which report reads.
 */
#include "http/testing/websocket_test_peer.h"

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "foundation/net/asio_socket_factory.h"
#include "http/message/base64.h"
#include "http/message/section_of.h"
#include "http/websocket/websocket_handshake.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/repository.h"
#include "tests/support/socket_recorder.h"
#include "tests/support/wait.h"

namespace quorvel::testing {

namespace {

const std::filesystem::path kRepository = repositoryRoot();

// The Debian interpreter first: another python3 on PATH may lack the package.
std::string pythonWithWebsockets() {
    // Returns the first interpreter that is executable and can import the package, or an empty
    // string when neither can.
    for (const std::string& candidate : {std::string("/usr/bin/python3"), findProgram("python3")}) {
        if (candidate.empty() || ::access(candidate.c_str(), X_OK) != 0) {
            continue;
        }
        // The echo runs only if the import succeeds, and the interpreter's own output is
        // discarded, so the result is exactly "yes" and a line feed or it does not count.
        if (runCommand(candidate + " -c 'import websockets' >/dev/null 2>&1 && echo yes") ==
            "yes\n") {
            return candidate;
        }
    }
    return {};
}

std::filesystem::path wsModule() {
    return kRepository / "tools/node/node_modules/ws";
}

}  // namespace

const char* WebSocketEchoPeer::name(WebSocketPeerKind kind) {
    return kind == WebSocketPeerKind::NodeWs ? "ws" : "python3-websockets";
}

std::string WebSocketEchoPeer::missing(WebSocketPeerKind kind) {
    if (kind == WebSocketPeerKind::NodeWs) {
        if (findProgram("node").empty()) {
            return "node";
        }
        // Looks only for the package's directory; the package is not loaded here.
        return std::filesystem::exists(wsModule()) ? "" : "the npm package ws in tools/node";
    }
    return pythonWithWebsockets().empty() ? "python3 with python3-websockets" : "";
}

// The port is chosen before the path that contains it, which relies on the order of the fields in
// the class. Process id and port together keep the reports of peers running side by side apart.
WebSocketEchoPeer::WebSocketEchoPeer(WebSocketPeerKind kind, const TlsIdentity& tls)
    : port_(freePort(Transport::Tcp)),
      reportPath_(
          std::filesystem::temp_directory_path() /
          ("tarvo-websocket-peer-" + std::to_string(::getpid()) + "-" + std::to_string(port_))) {
    // A file left at this path by an earlier process would otherwise show up in report as this
    // peer's lines.
    std::filesystem::remove(reportPath_);
    std::vector<std::string> argv;
    if (kind == WebSocketPeerKind::NodeWs) {
        argv = {"node", (kRepository / "tools/node/ws_echo_peer.js").string()};
    } else {
        argv = {pythonWithWebsockets(),
                (kRepository / "tools/peers/websockets_echo_peer.py").string()};
    }
    // Both scripts take the same arguments in this order: port, report path and, for TLS only,
    // certificate and key.
    argv.insert(argv.end(), {std::to_string(port_), reportPath_.string()});
    if (!tls.certificate.empty()) {
        argv.insert(argv.end(), {tls.certificate, tls.key});
    }
    process_ = std::make_unique<ChildProcess>(argv);
    // A throw from here skips the destructor, but the fields already built are still destroyed,
    // process_ included.
    if (!waitForPort(Transport::Tcp, port_)) {
        throw std::runtime_error(std::string(name(kind)) + " peer did not listen on " +
                                 std::to_string(port_));
    }
}

WebSocketEchoPeer::~WebSocketEchoPeer() {
    // The process object goes before the file, so the file is not removed while the peer is still
    // in use.
    process_.reset();
    std::filesystem::remove(reportPath_);
}

// Reads the file afresh on each call. If the peer has not created it yet, the result is an empty
// string.
std::string WebSocketEchoPeer::report() const {
    std::ifstream in(reportPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

UpgradedConnection upgradeToWebSocket(ReactorThread& reactorThread, int port) {
    // Declared first, so that on a failure the socket, and any completion it still
    // owes, goes before the recorder.
    SocketRecorder recorder;
    const auto factory = std::make_shared<AsioSocketFactory>(reactorThread.reactor());
    UpgradedConnection connection;
    connection.socket = factory->createSocket(inet::IPv4, inet::Stream, 0);
    const SocketAddress address(inet::IPv4, "127.0.0.1", port);
    reactorThread.runSync([&] { connection.socket->connect(address, recorder.connectHandler()); });
    // The count says that the connect has completed, and the flag says whether it succeeded; both
    // are needed.
    if (!waitUntil([&] { return recorder.connects == 1; }) || !recorder.connected) {
        throw std::runtime_error("cannot connect to the WebSocket peer on port " +
                                 std::to_string(port));
    }

    // The key is the same on each run for a given port, yet differs between most ports. Values
    // wrap at 256: for port 40000 the first bytes are 64, 101 and 138, and the seventh is 286 -
    // 256 = 30.
    std::array<unsigned char, 16> nonce{};
    for (size_t i = 0; i < nonce.size(); ++i) {
        nonce[i] = static_cast<unsigned char>(i * 37 + port);
    }
    const std::string key = base64Encode(std::span<const unsigned char>(nonce));
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " +
                                key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const ConstBuffer out{request.data(), request.size()};
    reactorThread.runSync([&] { connection.socket->send(&out, 1, recorder.sendHandler()); });
    if (!waitUntil([&] { return recorder.sends == 1; }) || recorder.sendError != 0) {
        throw std::runtime_error("cannot send the upgrade request");
    }

    // Read until the blank line that ends the head; a head is small, so a few reads do.
    std::string received;
    std::array<char, 4096> chunk{};
    // The read number starts at 1 to match the recorder's count after each completion, so the
    // chunk is used only once this read has filled it. The size is checked before reading, so
    // received can reach at most 16384 + 4096 = 20480 bytes.
    for (int reads = 1; received.find("\r\n\r\n") == std::string::npos; ++reads) {
        if (reads > 64 || received.size() > 16384) {
            throw std::runtime_error("no end of the upgrade answer");
        }
        const MutableBuffer in{chunk.data(), chunk.size()};
        reactorThread.runSync(
            [&] { connection.socket->receive(&in, 1, false, recorder.receiveHandler()); });
        if (!waitUntil([&] { return recorder.receives == reads; }) || recorder.receiveError != 0 ||
            recorder.endOfStream) {
            throw std::runtime_error("the peer did not answer the upgrade");
        }
        received.append(chunk.data(), recorder.receivedBytes);
    }
    const size_t headEnd = received.find("\r\n\r\n") + 4;
    const std::string head = received.substr(0, headEnd);
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        throw std::runtime_error("upgrade refused: " + head);
    }
    // Field names may come in any case, so the search uses a lowered copy. Its length is
    // unchanged, so positions found in it also fit head, from which the case-sensitive accept
    // value is taken.
    std::string lowerHead = head;
    for (char& c : lowerHead) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string field = "sec-websocket-accept: ";
    const size_t at = lowerHead.find(field);
    // The value runs from after the name to the end of its line. With the field at 100 and the
    // line break at 150, that is 150 - 100 - 22 = 28 characters. The name includes one space after
    // the colon, so an answer without it is rejected.
    if (at == std::string::npos ||
        head.substr(at + field.size(), head.find("\r\n", at) - at - field.size()) !=
            websocket::acceptValue(sectionOf(key))) {
        throw std::runtime_error("wrong or missing accept key: " + head);
    }
    // The peer may send frames directly behind its answer. They are already off the socket, so the
    // caller must process them before receiving more.
    connection.readAhead = received.substr(headEnd);
    // The last completion may still be leaving the recorder on the loop thread.
    reactorThread.runSync([] {});
    return connection;
}

}  // namespace quorvel::testing
