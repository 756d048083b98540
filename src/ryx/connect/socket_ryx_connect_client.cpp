/*
 * Turns one asynchronous socket connect into one completion call that carries either a ready
 * connection or an empty pointer. connect() creates and configures a socket and starts a timer;
 * then either onConnected() or onDeadline() ends the attempt, and reset() ends it silently. The
 * used_ flag spans an attempt and outlasts a failed one, so the next connect() needs a reset()
 * first.
 */
#include "ryx/connect/socket_ryx_connect_client.h"

#include <sstream>
#include <stdexcept>

#include "foundation/log/logger.h"
#include "platform/net/socket_numbers.h"
#include "ryx/connection/socket_ryx_connection.h"

namespace quorvel {

namespace {
const Logger kLog("socketconnect");
}  // namespace

const Duration SocketRyxConnectClient::kDefaultConnectDeadline = Duration::seconds(10);

// allocator_ is read from the member because the parameter has already been moved from. This
// relies on samplePool_ being declared before allocator_, and on a non-null pool.
SocketRyxConnectClient::SocketRyxConnectClient(std::shared_ptr<Reactor> reactor,
                                               std::shared_ptr<AsyncSocketFactory> socketFactory,
                                               std::shared_ptr<SamplePool> samplePool,
                                               SocketAddress target)
    : socketFactory_(std::move(socketFactory)),
      samplePool_(std::move(samplePool)),
      allocator_(samplePool_->allocator()),
      target_(std::move(target)),
      deadline_(reactor) {}

// samplePool_ stays null here and is passed on as such to each connection.
SocketRyxConnectClient::SocketRyxConnectClient(std::shared_ptr<Reactor> reactor,
                                               std::shared_ptr<AsyncSocketFactory> socketFactory,
                                               std::shared_ptr<BufferChainAllocator> allocator,
                                               SocketAddress target)
    : socketFactory_(std::move(socketFactory)),
      allocator_(std::move(allocator)),
      target_(std::move(target)),
      deadline_(reactor) {}

// An attempt under way is cancelled before it is let go: a socket that its
// factory keeps alive must not complete into a client that is gone.
SocketRyxConnectClient::~SocketRyxConnectClient() {
    if (socket_) {
        socket_->cancel();
    }
}

void SocketRyxConnectClient::connect(const Completion& completion) {
    if (used_) {
        throw std::logic_error("Connect client can only be used once until reset");
    }
    completion_ = completion;
    socket_ = socketFactory_->createSocket(target_.addressType(), inet::Stream, 0);
    const int receiveBuffer = kReceiveBufferBytes;
    socket_->setSockOpt(sockopt::kLevelSocket, sockopt::kReceiveBuffer, &receiveBuffer,
                        sizeof(receiveBuffer));
    int type = 0;
    // The answer must fill the whole int: a socket that reports 2 bytes where sizeof(type) is 4 is
    // rejected.
    if (socket_->getSockOpt(sockopt::kLevelSocket, sockopt::kSocketType, &type, sizeof(type)) <
        sizeof(type)) {
        throw std::runtime_error("getsockopt result too small");
    }
    if (type == inet::Stream) {
        const int noDelay = 1;
        socket_->setSockOpt(sockopt::kLevelTcp, sockopt::kTcpNoDelay, &noDelay, sizeof(noDelay));
    }
    // The handler must not run inside this call: the deadline would then start, and used_ be set,
    // after the attempt had already ended.
    socket_->connect(target_, makeDelegate<&SocketRyxConnectClient::onConnected>(this));
    deadline_.start(
        connectDeadline_, [this] { onDeadline(); }, false);
    // Set last, so an exception from any step above leaves the client open to another connect().
    used_ = true;
    logf(kLog, log::Debug, "Connection started");
}

void SocketRyxConnectClient::onDeadline() {
    logf(kLog, log::Notice, "Connection to %s not completed within %s", targetName(),
         connectDeadline_.toString());
    // Abandoned like a failed attempt: the client stays used until reset().
    socket_->cancel();
    socket_.reset();
    // Copied because the completion may release this client; no member is touched after the call.
    const Completion completion = completion_;
    if (completion) {
        completion(nullptr);
    }
}

void SocketRyxConnectClient::onConnected(bool success) {
    // Stops the timer first, so a finished attempt cannot also be reported as timed out.
    deadline_.cancel();
    std::shared_ptr<RyxConnection> connection;
    if (success) {
        try {
            connection = std::make_shared<SocketRyxConnection>(socket_, allocator_, samplePool_);
            // The socket is the connection's now: let go of it without cancelling,
            // and be ready for another attempt.
            socket_.reset();
            // With socket_ already empty this cancels nothing on the connection's socket. It
            // clears used_ before the completion runs, so the completion may call connect()
            // itself.
            reset();
            logf(kLog, log::Debug, "Connection completed");
        } catch (const std::exception& e) {
            logf(kLog, log::Warning, "Connection could not be set up: %s", e.what());
            connection.reset();
        }
    }
    // A copy: the completion may release this client.
    const Completion completion = completion_;
    if (completion) {
        completion(connection);
    }
}

std::string SocketRyxConnectClient::targetName() {
    std::ostringstream text;
    text << target_;
    return text.str();
}

void SocketRyxConnectClient::reset() {
    // Must stop along with the socket: onDeadline() uses socket_ without checking it for null.
    deadline_.cancel();
    if (socket_) {
        socket_->cancel();
    }
    socket_.reset();
    used_ = false;
}

}  // namespace quorvel
