/*
 * Checks the head of one request received by the server and builds the single response to it. The
 * constructor records what is wrong in problem_ instead of throwing, and stops at the first failed
 * stage. A response takes its version and framing from what those checks found, settles between
 * chunks, a length or no body, and only then asks the connection to send. Request and response
 * hold the connection weakly, so either may outlive it.
 */
#include "httpserver/server/http_request.h"

#include <stdexcept>

#include "foundation/log/logger.h"
#include "http/message/http_constants.h"
#include "http/message/lexical.h"
#include "http/message/section_of.h"
#include "httpserver/server/http_connection_control.h"

namespace quorvel {

namespace {

const Logger kLog("httpserver");

constexpr const char* kChunked = "chunked";
constexpr const char* kHead = "HEAD";
constexpr const char* kClose = "close";

// 1xx, 204 and 304 answers never carry a body.
bool statusAllowsBody(int32_t status) {
    return status >= 200 && status != 204 && status != 304;
}

}  // namespace

// The last two bytes of the head are left out of parsing; a length below 2 becomes 0 instead of
// wrapping round. The fields are checked only when the version is good, so an earlier problem is
// not overwritten.
HttpRequest::HttpRequest(std::weak_ptr<HttpConnectionControl> connection, const char* headBuffer,
                         uint64_t headLength,
                         std::weak_ptr<DataSourceImpl<BufferChainPtr>> bodySource,
                         std::weak_ptr<DataSinkImpl<BufferChainPtr>> responseSink)
    : connection_(std::move(connection)),
      head_(headBuffer, headLength >= 2 ? headLength - 2 : 0, false),
      bodySource_(std::move(bodySource)),
      responseSink_(std::move(responseSink)) {
    if (!head_.isValid()) {
        problem_ = HeadProblem::Malformed;
        return;
    }
    checkVersion();
    if (isValid()) {
        checkFields();
    }
}

// An HTTP/1.0 request is never kept alive, even if it asks for that, since the field check looks
// only for "close". Its response is then neither chunked nor kept open.
void HttpRequest::checkVersion() {
    if (head_.version() == httpversion::Http10) {
        keepAlive_ = false;
    } else if (head_.version() != httpversion::Http11) {
        problem_ = HeadProblem::Malformed;
    }
}

// "close" may come in any letter case, among other tokens and in any of several
// Connection fields.
void HttpRequest::checkConnection(StringSection tokens) {
    while (!tokens.empty() && !closeRequested_) {
        // Each split takes one token off the front of `tokens`, so "keep-alive, Close" needs two
        // rounds. Once set, the flag stays set for later Connection fields.
        closeRequested_ = equalsIgnoreCase(splitAtChar(tokens, ',', true), kClose);
    }
}

// A length the connection cannot be sure of would make it read the next request
// from the middle of this body, so every doubt is a malformed head.
void HttpRequest::checkFraming(const FramingFields& fields) {
    // Refused even when the repeated values are equal.
    if (fields.lengths > 1) {
        logf(kLog, log::Notice, "Repeated Content-Length received");
        problem_ = HeadProblem::Malformed;
        return;
    }
    if (fields.lengths == 1) {
        if (fields.length.empty() || !fields.length.tryParseNumber(contentLength_, false)) {
            logf(kLog, log::Notice, "Bad content length received: %s", fields.length.str());
            // Leaves no partly parsed number behind for a refused request.
            contentLength_ = 0;
            problem_ = HeadProblem::Malformed;
            return;
        }
        if (contentLength_ > kMaxBodyBytes) {
            problem_ = HeadProblem::BodyTooLarge;
            return;
        }
    }
    if (fields.codings == 0) {
        return;
    }
    // Chunked is the only coding the connection can frame; with a length as well
    // the head was already refused when it was parsed.
    if (fields.codings > 1 || !equalsIgnoreCase(fields.coding, kChunked)) {
        // A single field such as "gzip, chunked" ends here too, because the whole value is
        // compared.
        problem_ = HeadProblem::Malformed;
        return;
    }
    chunked_ = true;
}

// One walk over the fields for the connection and framing checks.
void HttpRequest::checkFields() {
    // Collected first and judged after the walk, so the order of the fields makes no difference.
    // Only the first value of each kind is kept, as a second one is refused by its count alone.
    FramingFields framing;
    for (const auto& field : head_) {
        const StringSection name = field.name();
        if (equalsIgnoreCase(name, httpheader::Connection)) {
            checkConnection(field.value());
        } else if (equalsIgnoreCase(name, httpheader::ContentLength)) {
            if (framing.lengths++ == 0) {
                framing.length = field.value();
            }
        } else if (equalsIgnoreCase(name, httpheader::TransferEncoding)) {
            if (framing.codings++ == 0) {
                framing.coding = field.value();
            }
        }
    }
    checkFraming(framing);
}

void HttpRequest::setErrorHandler(const Delegate<void(unsigned)>& handler) {
    errorHandler_ = handler;
}

MessageHeaders& HttpRequest::copyHeaders(MessageHeaders& out) const {
    out = head_;
    return out;
}

// A request has at most one response, and a second call throws. An empty version selects 1.1 for a
// kept-alive request and 1.0 otherwise.
std::shared_ptr<WebResponse> HttpRequest::createResponse(const HttpStatus& status,
                                                         StringSection version) {
    if (response_) {
        throw std::logic_error("response already exists");
    }
    if (version.empty()) {
        version = sectionOf(keepAlive_ ? httpversion::Http11 : httpversion::Http10);
    }
    response_ = std::make_shared<Response>(*this, status, version);
    return response_;
}

void HttpRequest::setAttachment(std::shared_ptr<void> attachment) {
    attachment_ = std::move(attachment);
}

void HttpRequest::notifyError(unsigned code) {
    // Set before the handler runs, so the handler already finds the input finished.
    inputComplete_ = true;
    if (errorHandler_) {
        errorHandler_(code);
    }
}

// The response has its own pointer to the connection and must be told separately.
void HttpRequest::detach() {
    connection_.reset();
    if (response_) {
        response_->detach();
    }
}

void HttpRequest::sendSimpleResponse(const HttpStatus& status, StringSection text,
                                     StringSection contentType, bool withoutNoCache) {
    const auto response = createResponse(status, StringSection());
    if (!text.empty()) {
        response->headers().addField(sectionOf(httpheader::ContentType),
                                     contentType.empty() ? sectionOf("text/plain") : contentType);
    }
    if (!withoutNoCache) {
        response->setNoCache();
    }
    // Sent even when the text is empty, which gives a Content-Length of 0 where the status allows
    // a body.
    response->send(text.begin(), text.size());
}

void HttpRequest::sendInfoResponse(const WebResponseInfo& info) {
    const auto response = createResponse(httpstatus::Ok, StringSection());
    response->headers() = info.headers;
    response->send(info.body.data(), info.body.size());
}

// chunked_ starts out as mere permission, given only for kept-alive requests; start() and send()
// take it back where chunks do not fit.
HttpRequest::Response::Response(const HttpRequest& request, const HttpStatus& status,
                                StringSection version)
    : connection_(request.connection_),
      head_(status.code, sectionOf(status.reason), version),
      bodySink_(request.responseSink_),
      chunked_(request.keepAlive_),
      closeConnection_(!request.keepAlive_ || request.closeRequested_),
      headRequest_(request.head_.method() == kHead) {}

bool HttpRequest::Response::allowsBody() const {
    return !headRequest_ && statusAllowsBody(head_.status());
}

// The framing must be final before startResponse() sends the head. A declared length wins over
// chunks, and the Transfer-Encoding field is added only if the caller has not set one. Returns
// false when the connection is gone.
bool HttpRequest::Response::start() {
    if (!statusAllowsBody(head_.status())) {
        chunked_ = false;
    } else if (chunked_) {
        if (head_.find(httpheader::ContentLength) != head_.end()) {
            chunked_ = false;
        } else if (head_.find(httpheader::TransferEncoding) == head_.end()) {
            head_.addField(sectionOf(httpheader::TransferEncoding), sectionOf(kChunked));
        }
    }
    // A HEAD answer describes the body it would have but never carries one.
    if (headRequest_) {
        chunked_ = false;
    }
    const auto connection = connection_.lock();
    if (!connection) {
        return false;
    }
    connection->startResponse();
    return true;
}

// The length is declared before the body is dropped, so a HEAD answer to a 5-byte text says
// Content-Length: 5 and carries nothing. A length set by the caller is kept, and an empty 204 or
// 304 gets none.
bool HttpRequest::Response::send(const void* data, uint64_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    inlineBody_.assign(bytes, bytes + length);
    chunked_ = false;
    if ((length != 0 || statusAllowsBody(head_.status())) &&
        head_.find(httpheader::ContentLength) == head_.end()) {
        head_.addNumberField(sectionOf(httpheader::ContentLength), length);
    }
    if (!allowsBody()) {
        inlineBody_.clear();
    }
    return start();
}

// Keeps the object alive for as long as the response holds it, for instance a source its body is
// read from.
void HttpRequest::Response::retain(std::shared_ptr<void> object) {
    retained_.push_back(std::move(object));
}

void HttpRequest::Response::abort() {
    if (const auto connection = connection_.lock()) {
        connection->abortResponse();
    }
}

bool HttpRequest::Response::hasMoreBody() const {
    if (!allowsBody()) {
        return false;
    }
    if (chunked_) {
        return true;
    }
    uint64_t length = 0;
    if (!declaredLength(length)) {
        // Without a length the body runs until the connection closes.
        return closeConnection_;
    }
    // With Content-Length: 100 and nothing inline, more is to come; after send() has set the
    // length from the inline bytes, nothing is.
    return inlineBody_.size() < length;
}

// False for a missing length and for one that is not a number, so hasMoreBody() treats both alike.
bool HttpRequest::Response::declaredLength(uint64_t& length) const {
    const auto field = head_.find(httpheader::ContentLength);
    return field != head_.end() && field.value().tryParseNumber(length, false);
}

}  // namespace quorvel
