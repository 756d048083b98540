// The test controls of the token requester bridge: a stand-in for the streams that
// ask a requester for tokens.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/abi/tarvo_testing_abi.h"
#include "bridge/stream/requester_stub.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// A lock of the reactor for one scope.
class ReactorLock {
public:
    // A null reactor is accepted and locks nothing, which is the case for a probe that has made no
    // request yet. The lock keeps its own reference, so the reactor it unlocks is the one it
    // locked, even if the probe's pointer changes meanwhile.
    explicit ReactorLock(std::shared_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {
        if (reactor_) {
            reactor_->lock();
        }
    }
    ~ReactorLock() {
        if (reactor_) {
            reactor_->unlock();
        }
    }
    // A copy would unlock the same reactor a second time in its destructor.
    ReactorLock(const ReactorLock&) = delete;
    ReactorLock& operator=(const ReactorLock&) = delete;

private:
    std::shared_ptr<Reactor> reactor_;
};

// One delivered answer, kept by value so that it outlives the call that brought it. `index` leads
// back to the request, and `validity` is in microseconds.
struct ProbeAnswer {
    int32_t index = 0;
    bool success = false;
    std::string token;
    int64_t validity = 0;
};

}  // namespace

// Requests keep their owners; answers are written on the reactor thread and read
// under the reactor lock.
struct tarvo_token_probe {
    // The answer delegate holds the plain address of a Request, so a Request must not move while
    // an answer can still come. That is why the probe stores them through unique_ptr: growing the
    // vector moves the pointers, not the requests.
    struct Request {
        tarvo_token_probe* probe = nullptr;
        int32_t index = 0;
        // Its stub goes out with the token request. Abandoning a request replaces this handle and
        // leaves the rest of the Request in place.
        AsyncHandle owner;

        // Appends in order of arrival, which may differ from the order of the requests; the stored
        // index tells them apart.
        void onAnswer(bool success, const std::string& token, const Duration& validity) {
            probe->answers.push_back({index, success, token, validity.totalMicroseconds()});
        }
    };

    // Null until the first request, then the reactor of the requester used last. The other calls
    // lock this one, so the requesters used with one probe should share a reactor.
    std::shared_ptr<Reactor> reactor;
    // Grows only until the probe is deleted; abandoned requests keep their place, so an index
    // handed out stays valid.
    std::vector<std::unique_ptr<Request>> requests;
    std::vector<ProbeAnswer> answers;
};

namespace {

// Accepts 0 to size - 1: with two requests, 0 and 1 pass while -1 and 2 throw. The reference
// points into the probe, so the caller holds the reactor lock while using it.
tarvo_token_probe::Request& probeRequest(tarvo_token_probe* probe, int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= probe->requests.size()) {
        throw ArgumentError("No such request");
    }
    return *probe->requests[static_cast<size_t>(index)];
}

}  // namespace

extern "C" {

tarvo_status tarvo_testing_token_probe_new(tarvo_token_probe** probe, char** message) {
    return guarded("tarvo_testing_token_probe_new", message,
                   [&] { *required(probe, "probe") = new tarvo_token_probe(); });
}

void tarvo_testing_token_probe_delete(tarvo_token_probe* probe) {
    if (probe != nullptr) {
        {
            // An answer being delivered on the reactor thread still writes to the probe.
            ReactorLock lock(probe->reactor);
            // Destroys the owners while the lock is held, so this cannot overlap with an answer
            // being delivered under the same lock.
            probe->requests.clear();
        }
        delete probe;
    }
}

tarvo_status tarvo_testing_token_probe_request(tarvo_token_probe* probe,
                                               const tarvo_shared* requester, int32_t* index,
                                               char** message) {
    return guarded("tarvo_testing_token_probe_request", message, [&] {
        required(probe, "probe");
        required(index, "index");
        auto stub = take<RequesterStub>(requester);
        // Set before locking, because the lock is taken on the reactor stored in the probe.
        probe->reactor = stub->reactor();
        ReactorLock lock(probe->reactor);
        auto request = std::make_unique<tarvo_token_probe::Request>();
        request->probe = probe;
        // The size before the insertion is the position the request is about to get: the first
        // request is 0, the next 1.
        request->index = static_cast<int32_t>(probe->requests.size());
        auto& made = *probe->requests.emplace_back(std::move(request));
        *index = made.index;
        // Comes last: the request is already stored and its index already reported, so even an
        // answer given during this call finds everything in place.
        stub->requestStreamToken(
            made.owner.getStub(),
            StreamTokenRequester::Answer::fromMember<&tarvo_token_probe::Request::onAnswer>(&made));
    });
}

// Swaps the request's owner for a fresh handle under the reactor lock. Answers already recorded
// for that index remain and are still listed.
tarvo_status tarvo_testing_token_probe_abandon(tarvo_token_probe* probe, int32_t index,
                                               char** message) {
    return guarded("tarvo_testing_token_probe_abandon", message, [&] {
        ReactorLock lock(required(probe, "probe")->reactor);
        probeRequest(probe, index).owner = AsyncHandle();
    });
}

// Reports the recorded answers in order of arrival and removes none, so a second call repeats
// them. The callback runs with the reactor locked, and the token pointer it gets belongs to the
// probe; a host that needs the text later has to copy it.
tarvo_status tarvo_testing_token_probe_answers(const tarvo_token_probe* probe,
                                               tarvo_token_answer_callback add, void* user,
                                               char** message) {
    return guarded("tarvo_testing_token_probe_answers", message, [&] {
        required(add, "add");
        ReactorLock lock(required(probe, "probe")->reactor);
        for (const auto& answer : probe->answers) {
            add(user, answer.index, answer.success ? 1 : 0, answer.token.c_str(), answer.validity);
        }
    });
}

}  // extern "C"
