/*
 * Checks which host answers reach a caller and which are dropped. A recording host notes the
 * request numbers it is given, and the tests play the host by handing those numbers back through
 * respond. Requests are made on the reactor thread; flush then lets posted answers arrive before
 * the test thread looks at the caller.
 */
#include "bridge/stream/requester_stub.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

struct HostRecord {
    std::vector<uint64_t> requests;
    int releases = 0;
    // False: the host has let go of its requester.
    bool accepting = true;
};

RequesterStub::HostEntry hostEntry(HostRecord& record) {
    RequesterStub::HostEntry entry;
    // The lambdas capture nothing, as HostEntry takes plain function pointers; the record travels
    // through `user` instead and must outlive the stub.
    entry.request = [](void* user, uint64_t request) {
        auto* host = static_cast<HostRecord*>(user);
        host->requests.push_back(request);
        return host->accepting ? 1 : 0;
    };
    entry.release = [](void* user) { ++static_cast<HostRecord*>(user)->releases; };
    entry.user = &record;
    return entry;
}

struct Delivered {
    bool success = false;
    std::string token;
    Duration validity;
};

// One caller of the requester, as the retriever is: its own liveness handle and the
// answers it received, in order.
class Caller {
public:
    void ask(RequesterStub& stub) {
        stub.requestStreamToken(handle_.getStub(),
                                StreamTokenRequester::Answer::fromMember<&Caller::onAnswer>(this));
    }
    // Replacing the handle ends the liveness of stubs taken from the old one, so the caller stays
    // in place while its earlier request loses its owner.
    void renew() { handle_ = AsyncHandle(); }
    const std::vector<Delivered>& answers() const { return answers_; }

private:
    void onAnswer(bool success, const std::string& token, const Duration& validity) {
        answers_.push_back({success, token, validity});
    }

    AsyncHandle handle_;
    std::vector<Delivered> answers_;
};

class RequesterStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        stub_ = std::make_shared<RequesterStub>(loop_.reactor(), hostEntry(host_));
    }
    // Answers posted before this call have been delivered when it returns.
    void flush() {
        // An empty task run synchronously queues behind the answers already posted, so its return
        // shows that they have run.
        loop_.runSync([] {});
    }
    void ask(Caller& caller) {
        loop_.runSync([&] { caller.ask(*stub_); });
    }

    // Members are destroyed in reverse order: the stub goes first, while the record its release
    // counts into and the reactor still exist.
    testing::ReactorThread loop_;
    HostRecord host_;
    std::shared_ptr<RequesterStub> stub_;
};

TEST_F(RequesterStubTest, AnswerReachesItsRequestOnceAndASecondAnswerIsIgnored) {
    Caller caller;
    ask(caller);
    ASSERT_EQ(host_.requests.size(), 1u);
    stub_->respond(host_.requests[0], true, "token-1", Duration::milliseconds(1500));
    // Both answers are queued before either is checked for; the first clears the open request, so
    // this one finds nothing to match.
    stub_->respond(host_.requests[0], true, "token-again", Duration::milliseconds(1));
    flush();
    ASSERT_EQ(caller.answers().size(), 1u);
    EXPECT_TRUE(caller.answers()[0].success);
    EXPECT_EQ(caller.answers()[0].token, "token-1");
    // 1500 ms equals 1,500,000 microseconds, the unit the plain Duration constructor counts in.
    EXPECT_EQ(caller.answers()[0].validity, Duration(1'500'000));
}

TEST_F(RequesterStubTest, AnswerOfAnOlderRequestIsDroppedAndTheNewerOneGetsItsOwn) {
    Caller caller;
    ask(caller);
    ask(caller);
    ASSERT_EQ(host_.requests.size(), 2u);
    // Without distinct numbers the stub could not tell the late answer from the current one.
    ASSERT_NE(host_.requests[0], host_.requests[1]);
    stub_->respond(host_.requests[0], true, "late", Duration());
    flush();
    EXPECT_TRUE(caller.answers().empty());
    stub_->respond(host_.requests[1], false, "", Duration());
    flush();
    ASSERT_EQ(caller.answers().size(), 1u);
    EXPECT_FALSE(caller.answers()[0].success);
    EXPECT_EQ(caller.answers()[0].token, "");
}

TEST_F(RequesterStubTest, AnswerIsDroppedOnceItsOwnerCanNoLongerBeCalled) {
    Caller caller;
    ask(caller);
    loop_.runSync([&] { caller.renew(); });
    stub_->respond(host_.requests[0], true, "token", Duration());
    flush();
    EXPECT_TRUE(caller.answers().empty());
}

TEST_F(RequesterStubTest, AnswersQueuedWhenTheStubDiesAreDroppedAndTheHostReleasedOnce) {
    Caller caller;
    ask(caller);
    // Both steps share one reactor task, so the posted answer cannot run between them. It holds
    // only a weak pointer, so resetting stub_ destroys the stub at once.
    loop_.runSync([&] {
        stub_->respond(host_.requests[0], true, "token", Duration());
        stub_.reset();
    });
    flush();
    EXPECT_TRUE(caller.answers().empty());
    EXPECT_EQ(host_.releases, 1);
}

TEST_F(RequesterStubTest, RequestTheHostNoLongerTakesFailsAtOnce) {
    host_.accepting = false;
    Caller caller;
    ask(caller);
    // Even a refusal by the host arrives as a posted answer, so it needs the flush too.
    flush();
    ASSERT_EQ(caller.answers().size(), 1u);
    EXPECT_FALSE(caller.answers()[0].success);
}

TEST_F(RequesterStubTest, AnswersFromHostThreadsArriveOnTheReactorThread) {
    Caller caller;
    ask(caller);
    std::thread host([&] { stub_->respond(host_.requests[0], true, "from-host", Duration()); });
    // Joining before the flush puts the answer in the queue ahead of the flush's empty task.
    host.join();
    flush();
    ASSERT_EQ(caller.answers().size(), 1u);
    EXPECT_EQ(caller.answers()[0].token, "from-host");
}

}  // namespace
}  // namespace quorvel
