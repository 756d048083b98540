/*
 * Routes the web requests that reach the device: an upgrade on a service path becomes a relay with
 * its own connection to the device, and a request on the streaming path goes to a long-poll
 * session found or opened by its "sessid". Sessions move one way, from sessions_ to ended_, so an
 * id that has ended is not opened again. Upgrade decisions and session ends are posted to the
 * reactor with token_, so they run after the call that caused them has returned. The owner calls
 * closeAll() to let go of what is open, and the destructor calls it again.
 */
#include "tests/support/device/device_web_front.h"

#include <algorithm>
#include <utility>

#include "http/message/http_constants.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "tests/support/device/long_poll_session.h"
#include "tests/support/device/long_poll_upload.h"
#include "tests/support/device/web_socket_device_relay.h"

namespace quorvel::testing::device {

namespace {

// The query's parameters, as they stand (the session id and channel numbers need
// no decoding).
std::map<std::string, std::string> queryOf(const std::string& query) {
    std::map<std::string, std::string> parameters;
    size_t at = 0;
    // The bound includes query.size(), and min() turns a missing '&' into the end of the string.
    // For "a=1&close=2" the pieces are 0 to 3 and 4 to 11, then at is 12 and the loop ends. An
    // empty query makes one pass with an empty pair, which is skipped.
    while (at <= query.size()) {
        const size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (!pair.empty()) {
            // Without '=' the whole pair is the key and the value is empty; a repeated name keeps
            // its last value.
            parameters[pair.substr(0, equals)] =
                equals == std::string::npos ? std::string() : pair.substr(equals + 1);
        }
        at = end + 1;
    }
    return parameters;
}

// Ids are map keys compared byte by byte, so only the lowercase spelling is taken and one id
// cannot name two sessions.
bool isSessionId(const std::string& id) {
    return id.size() == DeviceWebFront::kSessionIdDigits &&
           std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void answer(WebRequest& request, const HttpStatus& status) {
    request.createResponse(status, StringSection())->send(nullptr, 0);
}

}  // namespace

DeviceWebFront::DeviceWebFront(std::shared_ptr<Reactor> reactor,
                               std::shared_ptr<AsyncSocketFactory> sockets,
                               std::shared_ptr<BufferChainAllocator> allocator,
                               SocketAddress device, WebLog& log)
    : reactor_(std::move(reactor)),
      sockets_(std::move(sockets)),
      allocator_(std::move(allocator)),
      device_(std::move(device)),
      log_(log) {}

DeviceWebFront::~DeviceWebFront() {
    closeAll();
}

// Relays are closed explicitly because upgrade() also gave them to its caller: dropping the
// pointer held here need not destroy them. A second call finds both containers empty and does
// nothing.
void DeviceWebFront::closeAll() {
    for (const auto& relay : relays_) {
        relay->close();
    }
    relays_.clear();
    sessions_.clear();
}

std::shared_ptr<HttpUpgradeHandler::UpgradeAcceptor> DeviceWebFront::upgrade(
    const MessageHeaders& request, const Decision& decide) {
    const std::string path = request.targetPath().str();
    // sizeof counts the terminating zero, so the prefix is 5 - 1 = 4 characters: "/ws/" alone is
    // turned down and "/ws/a" goes on. rfind from 0 matches only at the start of the path.
    if (path.rfind(kServicePathPrefix, 0) != 0 || path.size() == sizeof kServicePathPrefix - 1) {
        return nullptr;
    }
    if (refuseUpgrades_) {
        log_.add("upgrade " + path + " refused");
        return nullptr;
    }
    log_.add("upgrade " + path + " accepted");
    // Finished relays are dropped here, on each accepted upgrade, as nothing else in this class
    // removes a single relay.
    relays_.erase(std::remove_if(relays_.begin(), relays_.end(),
                                 [](const auto& relay) { return relay->finished(); }),
                  relays_.end());
    const auto relay = std::make_shared<WebSocketDeviceRelay>(sockets_, device_);
    // The posted lambda holds its own shared pointer, so the raw pointer it passes to decide is
    // still valid if closeAll() empties the list first.
    relays_.push_back(relay);
    // Decided on a later turn, as the server expects of a handler.
    reactor_->post(token_, [decide, relay] { decide(true, WebResponseInfo(), relay.get()); });
    return relay;
}

bool DeviceWebFront::handleRequest(const std::shared_ptr<WebRequest>& request) {
    if (request->headers().targetPath().str() != kStreamingPath) {
        return false;
    }
    serveStreaming(request);
    return true;
}

// The checks run from the id to the method and only then to sessionFor(), so a request that is
// turned down opens no session. A DELETE with a valid id gets 405 and leaves sessions_ as it was.
void DeviceWebFront::serveStreaming(const std::shared_ptr<WebRequest>& request) {
    const MessageHeaders& head = request->headers();
    const auto query = queryOf(head.targetQuery().str());
    const auto id = query.find("sessid");
    if (id == query.end() || !isSessionId(id->second)) {
        log_.add("streaming request without a valid session id");
        answer(*request, httpstatus::BadRequest);
        return;
    }
    // Must come before sessionFor(), which would otherwise open a new session under an id that has
    // already ended.
    if (ended_.count(id->second) != 0) {
        answer(*request, httpstatus::NotFound);
        return;
    }
    const std::string method = head.method().str();
    const auto close = query.find("close");
    // Closing a channel of an unknown session is still answered 200 and opens nothing. A "close"
    // without a number reads as channel 0.
    if (method == "GET" && close != query.end()) {
        const auto found = sessions_.find(id->second);
        if (found != sessions_.end()) {
            found->second->closeChannel(std::atoi(close->second.c_str()));
        }
        answer(*request, httpstatus::Ok);
        return;
    }
    if (method != "GET" && method != "POST") {
        answer(*request, {405, "Method Not Allowed"});
        return;
    }
    const std::shared_ptr<LongPollSession> session = sessionFor(id->second);
    if (!session) {
        answer(*request, {503, "Service Unavailable"});
        return;
    }
    if (method == "GET") {
        session->openDownstream(request);
        return;
    }
    // Used for the log line only: the presence of the header counts, not its value.
    const bool chunked = head.find("Transfer-Encoding") != head.end();
    log_.add(session->name() + " POST " +
             (chunked ? std::string("chunked") : "length " + std::to_string(head.contentLength())));
    const auto upload = std::make_shared<LongPollUpload>(reactor_, request, session);
    request->setAttachment(upload);
    upload->start();
}

std::shared_ptr<LongPollSession> DeviceWebFront::sessionFor(const std::string& id) {
    const auto found = sessions_.find(id);
    if (found != sessions_.end()) {
        return found->second;
    }
    // With 16 sessions open, the next new id gets null and so 503, while requests on the 16 known
    // ids still go through. A slot is free again once onSessionEnded() has run.
    if (sessions_.size() >= kMaxSessions) {
        log_.add("refused a session beyond the cap of " + std::to_string(kMaxSessions));
        return nullptr;
    }
    // The counter only goes up, so a name in the log is not used twice, even after sessions have
    // ended.
    const std::string name = "session " + std::to_string(++sessionsOpened_);
    log_.add(name + " opened");
    auto session = std::make_shared<LongPollSession>(
        reactor_, sockets_, allocator_, device_, log_, name, [this, id] {
            // Not here: the session is inside its own call.
            reactor_->post(token_, [this, id] { onSessionEnded(id); });
        });
    sessions_[id] = session;
    return session;
}

// The id refers to the posted lambda's copy, not to the key in sessions_, so it stays valid while
// the entry is erased.
void DeviceWebFront::onSessionEnded(const std::string& id) {
    ended_.insert(id);
    sessions_.erase(id);
}

}  // namespace quorvel::testing::device
