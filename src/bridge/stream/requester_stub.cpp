/*
 * Passes token requests to the host and brings the answers back. requestStreamToken records the
 * open request and calls the host, respond posts an answer, and doRespond matches it against the
 * open request on the reactor. One flag shared by the stubs cuts off both host entries.
 */
#include "bridge/stream/requester_stub.h"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace quorvel {
namespace {

std::atomic<bool> disarmed{false};

}  // namespace

RequesterStub::RequesterStub(std::shared_ptr<Reactor> reactor, HostEntry host)
    : reactor_(std::move(reactor)), host_(host) {
    if (!reactor_ || host_.request == nullptr) {
        throw std::invalid_argument("A token requester needs a reactor and a request entry");
    }
}

RequesterStub::~RequesterStub() {
    if (host_.release != nullptr && !disarmed.load()) {
        host_.release(host_.user);
    }
}

void RequesterStub::requestStreamToken(const AsyncStub& owner, const Answer& answer) {
    const uint64_t number = ++lastRequest_;
    open_ = OpenRequest{number, answer, owner};
    // A disarmed stub skips the host call. A refusal is posted like a host answer, so it does not
    // run inside this call.
    if (disarmed.load() || host_.request(host_.user, number) == 0) {
        respond(number, false, std::string(), Duration());
    }
}

void RequesterStub::respond(uint64_t request, bool success, std::string token, Duration validity) {
    // The weak pointer keeps the stub alive while its answer runs, even when a
    // host thread drops another holder at that moment.
    reactor_->post(liveness_,
                   [weak = weak_from_this(), request, success, token = std::move(token), validity] {
                       if (auto stub = weak.lock()) {
                           stub->doRespond(request, success, token, validity);
                       }
                   });
}

void RequesterStub::doRespond(uint64_t request, bool success, const std::string& token,
                              const Duration& validity) {
    // With requests 1 and 2 made, open_ holds 2, so an answer to 1 stops here; once 2 is answered,
    // so does a second answer to it.
    if (!open_ || open_->number != request) {
        return;
    }
    // Cleared before the callback, which may make a new request: a reset afterwards would erase
    // that one.
    const OpenRequest answered = std::move(*open_);
    open_.reset();
    if (answered.owner.canCall() && answered.answer) {
        answered.answer(success, token, validity);
    }
}

void RequesterStub::disarmAll() {
    disarmed = true;
}

}  // namespace quorvel
