/*
 * Runs a two-way object session over separate HTTP requests. connect starts a GET and a noop POST
 * on a fresh session URL, and the first good answer to either completes it. Upstream, send queues
 * elements and flushUpstream moves them into one POST after another, with state_ and postClosed_
 * deciding when it may write. Downstream, the GET body runs through downstreamSink_ into parser_,
 * and finished objects go to the handler. Failures end in resetSession, which has to restore the
 * per-session state because the same transport can connect again.
 */
#include "ryx/web/http_ryx_client_transport.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "foundation/base/hex.h"
#include "foundation/base/random_source.h"
#include "foundation/base/sha1.h"
#include "foundation/buffers/buffer_chain.h"
#include "foundation/log/logger.h"
#include "foundation/reactor/reactor.h"
#include "http/client/http_exchange.h"
#include "http/client/net_error.h"
#include "http/client/web_client_request.h"
#include "http/client/web_client_response.h"
#include "http/client/web_service_client.h"
#include "http/message/message_headers.h"
#include "http/message/percent_encoding.h"
#include "http/message/section_of.h"
#include "http/message/uri.h"

namespace quorvel {

namespace {

const Logger kLog("ryxhttp");

constexpr char kContentType[] = "application/ryx-stream";
// Sent in one piece as the whole body of the noop, so its size is known up front, unlike the
// streamed POSTs that follow it.
constexpr uint8_t kNoopObject[] = {0x6E, 0x6F, 0x6F, 0x70, 0x00, 0x00, 0x00, 0x08};

// A short name for the session in log lines that reveals nothing of its id.
std::string sessionTag(const std::string& sessionId) {
    // Hashes the hexadecimal text of the id, not its raw bytes, and keeps the first 8 of the
    // digest's digits. The same id gives the same tag, so the lines of one session can be matched.
    Sha1 digest;
    digest.update(sessionId.data(), sessionId.data() + sessionId.size());
    digest.finalize();
    return toHex(digest.digestBegin(), digest.digestEnd())
        .substr(0, HttpRyxClientTransport::kSessionTagDigits);
}

std::string reasonOf(const MessageHeaders& headers) {
    return headers.reason().str();
}

}  // namespace

HttpRyxClientTransport::PendingCloseRequest::PendingCloseRequest(
    AsyncOpManager<PendingCloseRequest>& owner, std::shared_ptr<HttpExchange> closeExchange)
    : manager(owner), exchange(std::move(closeExchange)) {}

// The release is posted rather than done here, because the record holds the exchange that is
// making this call.
void HttpRyxClientTransport::PendingCloseRequest::onDone() {
    manager.postRelease(this);
}

// Members are initialised in declaration order, so host_, parser_ and pendingCloses_ read the
// members already filled, not the moved-from parameters. webClient and allocator must not be null,
// as both are dereferenced here.
HttpRyxClientTransport::HttpRyxClientTransport(std::shared_ptr<Reactor> reactor,
                                               std::shared_ptr<WebServiceClient> webClient,
                                               std::shared_ptr<BufferChainAllocator> allocator,
                                               std::shared_ptr<RandomSource> random)
    : reactor_(std::move(reactor)),
      webClient_(std::move(webClient)),
      allocator_(std::move(allocator)),
      random_(std::move(random)),
      host_(webClient_->host()),
      parser_(*allocator_),
      pendingCloses_(reactor_) {
    // The callback is set only here, while the source itself is replaced for each POST and each
    // session. It resumes flushUpstream after the source has refused an element.
    upstream_.ready = makeDelegate<&HttpRyxClientTransport::flushUpstream>(this);
    resetBufferChainSource(upstream_);
    resetDownstreamSink();
}

HttpRyxClientTransport::~HttpRyxClientTransport() = default;

void HttpRyxClientTransport::setQueryParameters(
    const std::map<std::string, std::string>& parameters) {
    queryParameters_ = parameters;
}

void HttpRyxClientTransport::connect(const Delegate<void(bool)>& completion) {
    // A connect that failed earlier leaves its requests behind; they belong to the
    // old session id and must not answer into the new one.
    if (getRequest_ || noopRequest_ || postRequest_) {
        // This also covers a connect made while another is under way. The earlier completion is
        // then dropped without being called.
        resetSession();
    }
    uint8_t id[kSessionIdBytes];
    random_->fill(id, sizeof id);
    const std::string sessionId = toHex(id, id + sizeof id);
    std::map<std::string, std::string> encoded;
    // Keys and values are encoded before they are joined, so a separator inside a value cannot
    // split it: "a b&c=d" becomes "a%20b%26c%3Dd".
    for (const auto& [key, value] : queryParameters_) {
        encoded.emplace(percentEncode(key), percentEncode(value));
    }
    url_ = appendQueryParameters(sectionOf("/streaming?sessid=" + sessionId), encoded);
    name_ = host_ + "/" + sessionTag(sessionId);
    // url_ contains the session id, so it goes through loggableUrl here, and name_ carries only
    // the tag.
    logf(kLog, log::Debug, "[%s] Connecting to %s, target %s", name_, host_, loggableUrl(url_));

    getRequest_ = webClient_->createRequest(sectionOf("GET"), sectionOf(url_));
    getRequest_->headers().addField(sectionOf("Accept"), sectionOf(kContentType));
    // The GET stays open for as long as the session lasts, so its connection is not meant to serve
    // another request afterwards.
    getRequest_->setCloseConnection();
    getRequest_->setResponseHandler(makeDelegate<&HttpRyxClientTransport::onGetResponse>(this));
    getRequest_->setErrorHandler(makeDelegate<&HttpRyxClientTransport::onGetError>(this));

    noopRequest_ = webClient_->createRequest(sectionOf("POST"), sectionOf(url_));
    noopRequest_->headers().addField(sectionOf("Content-Type"), sectionOf(kContentType));
    noopRequest_->setResponseHandler(makeDelegate<&HttpRyxClientTransport::onNoopResponse>(this));
    noopRequest_->setErrorHandler(makeDelegate<&HttpRyxClientTransport::onNoopError>(this));

    // Set while the noop is out. If the GET is answered first, the state is already Connected, and
    // this flag alone holds back the first POST.
    postClosed_ = true;
    connectCompletion_ = completion;
    // Must be set before anything is sent, so that a failure inside send takes the connect branch
    // of failConnectOrSession and reports false.
    state_ = Connecting;
    // Either start may fail at once through its error handler, which may release
    // this transport.
    const std::weak_ptr<int> alive = alive_;
    // Local references keep both requests alive through send, even if an error handler resets the
    // members meanwhile.
    const std::shared_ptr<WebClientRequest> get = getRequest_;
    const std::shared_ptr<WebClientRequest> noop = noopRequest_;
    get->send(nullptr, 0);
    // A failed GET clears noopRequest_, and a completion that connects again puts another request
    // there. Either way the comparison differs, and this noop must not be sent for a session that
    // is over. alive is tested first because noopRequest_ cannot be read once the transport is
    // gone.
    if (alive.expired() || noop != noopRequest_) {
        return;
    }
    noop->send(kNoopObject, sizeof kNoopObject);
}

bool HttpRyxClientTransport::send(int channel, const BufferChainPtr& header,
                                  const BufferChainPtr& sampleData) {
    if (sampleData.size() > 0) {
        throw std::logic_error("This class does not support sending sample data");
    }
    if (channel >= 0 && !multiplex_) {
        throw std::logic_error("Channel number supplied but multiplex not enabled");
    }
    if (channel > 255) {
        throw std::logic_error("Channel number out of range");
    }
    // The prefix is counted even when none will be added, so the limit is the same with and
    // without a channel: 508 bytes pass, since 508 + 4 = 512, and 509 are refused.
    if (header.size() + LongPollElementParser::kPrefixBytes > kMaxHeaderElementBytes) {
        throw std::logic_error("Header too large");
    }
    // Without a channel the caller's own chain is queued, not a copy of its bytes.
    BufferChainPtr element = header;
    if (multiplex_ && channel >= 0) {
        const uint64_t length = header.size() + LongPollElementParser::kPrefixBytes;
        // The element is first laid out flat, because the buffers of the header and those of the
        // new chain need not break at the same places. The size check above keeps the copy within
        // this array.
        uint8_t bytes[kMaxHeaderElementBytes];
        bytes[0] = LongPollElementParser::kChannelMarker;
        bytes[1] = 0;
        bytes[2] = 0;
        bytes[3] = static_cast<uint8_t>(channel);
        uint64_t at = LongPollElementParser::kPrefixBytes;
        for (BufferHeader* part = header.get() ? header.get()->first() : nullptr; part != nullptr;
             part = part->next) {
            std::memcpy(bytes + at, part->data(), part->size);
            at += part->size;
        }
        BufferChain chain = allocator_->allocate(length);
        if (chain.empty()) {
            throw std::bad_alloc();
        }
        uint64_t written = 0;
        for (BufferHeader* part = chain.first(); part != nullptr; part = part->next) {
            std::memcpy(part->data(), bytes + written, part->size);
            written += part->size;
        }
        element = BufferChainPtr(chain);
    }
    // Queued first even when it could go out at once, so that order is kept behind elements still
    // waiting.
    upstreamQueue_.push_back(std::move(element));
    flushUpstream();
    return true;
}

void HttpRyxClientTransport::closeChannel(int channel) {
    // The session URL already has a query, so another parameter can simply be appended. The
    // channel number is not checked.
    auto request = webClient_->createRequest(sectionOf("GET"),
                                             sectionOf(url_ + "&close=" + std::to_string(channel)));
    auto exchange = std::make_shared<HttpExchange>(reactor_, request);
    // The record keeps the exchange alive until onDone and refers to the manager, not to the
    // transport. The outcome of the request is not looked at.
    PendingCloseRequest* record = pendingCloses_.create(pendingCloses_, exchange);
    exchange->start(makeDelegate<&PendingCloseRequest::onDone>(record), std::string());
}

void HttpRyxClientTransport::onGetResponse(const std::shared_ptr<WebClientResponse>& response) {
    const MessageHeaders& head = response->headers();
    // Only 200 will do here, where the noop and the POSTs accept any success status: a 204, for
    // example, has no body to stream.
    if (head.status() != 200) {
        logf(kLog, log::Notice, "[%s] GET response: %u %s", name_, head.status(), reasonOf(head));
        failConnectOrSession();
        return;
    }
    logf(kLog, log::Debug, "[%s] GET response: %u %s", name_, head.status(), reasonOf(head));
    // Held for the whole session, because the body source is only referred to weakly and the
    // response has to keep it alive.
    getResponse_ = response;
    if (response->isFinished() || response->bodySource().expired()) {
        logf(kLog, log::Notice, "[%s] GET response has no body to stream", name_);
        failConnectOrSession();
        return;
    }
    connectPipeline<BufferChainPtr>(response->bodySource(), downstreamSink_, reactor_);
    if (state_ == Connecting) {
        completeConnect("[%s] Completing connect on GET response");
    }
}

void HttpRyxClientTransport::onNoopResponse(const std::shared_ptr<WebClientResponse>& response) {
    postClosed_ = false;
    const MessageHeaders& head = response->headers();
    if (!isSuccessStatus(head.status())) {
        logf(kLog, log::Notice, "[%s] Noop response: %u %s", name_, head.status(), reasonOf(head));
        failConnectOrSession();
        return;
    }
    logf(kLog, log::Debug, "[%s] Noop response: %u %s", name_, head.status(), reasonOf(head));
    noopRequest_.reset();
    // The flush is posted, so it runs after completeConnect below has made the state Connected.
    // Called directly during a connect, it would return without sending anything.
    postFlush();
    if (state_ == Connecting) {
        completeConnect("[%s] Completing connect on noop response");
    }
}

void HttpRyxClientTransport::onPostResponse(const std::shared_ptr<WebClientResponse>& response) {
    postClosed_ = false;
    const MessageHeaders& head = response->headers();
    if (!isSuccessStatus(head.status())) {
        logf(kLog, log::Notice, "[%s] POST response: %u %s", name_, head.status(), reasonOf(head));
        // No check for Connecting is needed, since POSTs are started only in state Connected.
        loseSession();
        return;
    }
    logf(kLog, log::Spam, "[%s] POST response: %u %s", name_, head.status(), reasonOf(head));
    postRequest_.reset();
    postFlush();
}

void HttpRyxClientTransport::onGetError(unsigned code) {
    logf(kLog, log::Notice, "[%s] GET request failed: %s", name_, neterror::toString(code));
    failConnectOrSession();
}

void HttpRyxClientTransport::onNoopError(unsigned code) {
    logf(kLog, log::Notice, "[%s] Noop request failed: %s", name_, neterror::toString(code));
    failConnectOrSession();
}

void HttpRyxClientTransport::onPostError(unsigned code) {
    logf(kLog, log::Notice, "[%s] POST request failed: %s", name_, neterror::toString(code));
    failConnectOrSession();
}

void HttpRyxClientTransport::onDownstreamData() {
    // A handler call can end the session and replace downstreamSink_. This copy keeps the old sink
    // alive and lets the end of the method see that it was replaced.
    const std::shared_ptr<BufferChainSink> sink = downstreamSink_;
    if (sink->hasInput()) {
        // The chain is moved out of the sink so that no second reference stays behind, as the
        // parser has to cut it. It also leaves the sink empty for the next piece.
        BufferChainPtr chain = std::exchange(sink->element(), BufferChainPtr());
        // The device gets no back-pressure through this transport: every buffer is
        // taken at once so that the GET body keeps flowing.
        sink->wakeSource();
        parser_.append(std::move(chain));
        const std::weak_ptr<int> alive = alive_;
        for (;;) {
            uint32_t channel = 0;
            BufferChainPtr object;
            LongPollElementParser::Result result = LongPollElementParser::Result::Failed;
            try {
                result = parser_.next(channel, object);
            } catch (const std::exception& error) {
                // A chain still shared elsewhere cannot be cut; the stream is lost.
                logf(kLog, log::Notice, "[%s] Downstream data unusable: %s", name_, error.what());
                failConnectOrSession();
                return;
            }
            if (result == LongPollElementParser::Result::NeedMore) {
                break;
            }
            if (result == LongPollElementParser::Result::Failed) {
                // Both lines read the parser, so they have to come before failConnectOrSession,
                // which resets it.
                logf(kLog, log::Notice, "[%s, %d] Failed to deserialize object header", host_,
                     parser_.currentChannel());
                logf(kLog, log::Notice, "[%s] Downstream refused in state %s: %s", name_,
                     LongPollElementParser::stateName(parser_.state()), parser_.error());
                failConnectOrSession();
                return;
            }
            // Without a handler the object is dropped, but parsing goes on so that the stream
            // keeps its place.
            if (handler_ != nullptr) {
                handler_->dataReceived(channel, std::move(object));
                if (alive.expired()) {
                    return;
                }
            }
        }
    }
    // The downstream GET can end cleanly (the device closed its body); that is the
    // end of the session as much as a failure is.
    if (sink == downstreamSink_ && sink->sourceFinished() && !sink->hasInput()) {
        logf(kLog, log::Notice, "[%s] GET body ended", name_);
        failConnectOrSession();
    }
}

void HttpRyxClientTransport::flushUpstream() {
    // Objects sent before the session is up wait for it: no POST has a URL yet, or
    // the noop has not been answered.
    if (state_ != Connected) {
        return;
    }
    while (!upstreamQueue_.empty()) {
        // A finished body takes nothing more, so the elements stay queued until the answer arrives
        // and postFlush comes back here.
        if (postClosed_) {
            return;
        }
        if (!postRequest_) {
            logf(kLog, log::Spam, "[%s] Starting new POST", name_);
            startPost();
            // An error reported while the request starts resets the session, which empties
            // postRequest_ again.
            if (!postRequest_) {
                return;
            }
        }
        logf(kLog, log::Spam, "[%s] Sending %u bytes", name_, upstreamQueue_.front().size());
        // A refused element stays at the front and is tried again from the ready callback. It is
        // popped only once the source has accepted it.
        if (!upstream_.source->trySend(upstreamQueue_.front())) {
            return;
        }
        upstreamQueue_.pop_front();
    }
    // The POST is finished as soon as the queue runs dry, not held open for later objects.
    // Whatever is sent from now on goes into the next POST.
    if (postRequest_ && !postClosed_) {
        logf(kLog, log::Spam, "[%s] Finishing POST data", name_);
        upstream_.source->finish();
        postClosed_ = true;
    }
}

void HttpRyxClientTransport::postFlush() {
    reactor_->post(token_, [this] { flushUpstream(); });
}

void HttpRyxClientTransport::startPost() {
    auto request = webClient_->createRequest(sectionOf("POST"), sectionOf(url_));
    request->headers().addField(sectionOf("Content-Type"), sectionOf(kContentType));
    request->setResponseHandler(makeDelegate<&HttpRyxClientTransport::onPostResponse>(this));
    request->setErrorHandler(makeDelegate<&HttpRyxClientTransport::onPostError>(this));
    // The previous source was finished with its POST, so each POST starts with a new one.
    resetBufferChainSource(upstream_);
    connectPipeline<BufferChainPtr>(upstream_.source, request->bodySink(), reactor_);
    // Stored before streaming starts, so that an error handler called from inside the start finds
    // the request in place and can clear it.
    postRequest_ = request;
    request->startStreaming();
}

void HttpRyxClientTransport::completeConnect(const char* line) {
    logf(kLog, log::Debug, line, name_);
    state_ = Connected;
    // The delegate is taken out before the call, so the second good answer cannot report again.
    // The call is last because the owner may release the transport in it.
    std::exchange(connectCompletion_, {})(true);
}

// In state Idle this does nothing, so a failure that arrives after the session has ended is not
// reported a second time.
void HttpRyxClientTransport::failConnectOrSession() {
    if (state_ == Connecting) {
        // The other request of the connect is still out; it must not answer into
        // the next session.
        Delegate<void(bool)> completion = std::exchange(connectCompletion_, {});
        resetSession();
        if (completion) {
            completion(false);
        }
        return;
    }
    if (state_ == Connected) {
        loseSession();
    }
}

void HttpRyxClientTransport::loseSession() {
    // The reset comes before the notice, so the handler already finds the transport Idle and can
    // connect again from inside the call.
    resetSession();
    if (handler_ != nullptr) {
        handler_->transportLost();
    }
}

// Leaves url_, name_, the query parameters and outstanding close requests alone; the next connect
// replaces the first two.
void HttpRyxClientTransport::resetSession() {
    state_ = Idle;
    connectCompletion_ = {};
    upstreamQueue_.clear();
    postClosed_ = false;
    postRequest_.reset();
    getRequest_.reset();
    getResponse_.reset();
    noopRequest_.reset();
    resetBufferChainSource(upstream_);
    resetDownstreamSink();
    parser_.reset();
    // A flush still waiting in the reactor was posted under the old handle, so the next session
    // gets a handle of its own.
    token_ = AsyncHandle();
}

void HttpRyxClientTransport::resetDownstreamSink() {
    // A new object rather than a cleared one: onDownstreamData compares sink pointers to tell
    // whether its session is still the current one.
    downstreamSink_ = std::make_shared<BufferChainSink>();
    downstreamSink_->setReadyCallback(
        makeDelegate<&HttpRyxClientTransport::onDownstreamData>(this));
}

}  // namespace quorvel
