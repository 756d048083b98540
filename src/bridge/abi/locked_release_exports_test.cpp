/*
 * Checks that the last release of a native that belongs to the reactor waits for the reactor lock.
 * A table gives one way of making each kind of object into the same cell, and one loop puts them
 * all through the same steps: make it, hold the lock, reset the cell from a second thread, see
 * that the reset does not finish, let the lock go and see that it does. A mutex and a condition
 * variable carry the news from the second thread to the test.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/abi/tarvo_abi.h"
#include "tests/support/loopback_ports.h"

namespace quorvel {
namespace {

// Long enough for an unlocked release to finish many times over.
constexpr auto kHeldLockWait = std::chrono::milliseconds(200);
// Only an upper limit, since the wait ends as soon as the release is reported. The wait above is
// spent in full by every passing case: ten cases of 200 ms take at least two seconds.
constexpr auto kReleaseDeadline = std::chrono::seconds(10);

// A context whose loop runs on its own thread, as in a host.
class LockedReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto** cell : {&context, &reactor, &client, &made, &scratch, &serviceClient,
                            &clientFactory, &connection}) {
            ASSERT_EQ(tarvo_shared_new(cell, nullptr), TARVO_OK);
        }
        ASSERT_EQ(tarvo_context_create(context, nullptr), TARVO_OK);
        ASSERT_EQ(tarvo_context_get_reactor(context, reactor, nullptr), TARVO_OK);
        // Both back channel cases share these requests, so TearDown deletes them after the cells
        // of the objects made with them.
        ASSERT_EQ(tarvo_backchannel_requests_new(&requests, nullptr), TARVO_OK);
        loop = std::thread([this] { tarvo_context_run(context, nullptr); });
    }
    void TearDown() override {
        // The resets run on a thread that already holds the lock, so a release that takes the lock
        // itself must cope with that. What was built from other natives goes first: made, then the
        // client it may use, and the connection before the service client and the client factory.
        lock();
        for (auto* cell : {made, client, scratch, connection, serviceClient, clientFactory}) {
            tarvo_shared_reset(cell, nullptr);
        }
        unlock();
        // The loop has to be told to stop before the join, which would otherwise wait for
        // tarvo_context_run forever.
        tarvo_context_stop(context, nullptr);
        loop.join();
        for (auto* cell : {made, client, scratch, connection, serviceClient, clientFactory, reactor,
                           context}) {
            tarvo_shared_free(cell);
        }
        tarvo_backchannel_requests_delete(requests);
    }

    void lock() {
        ASSERT_EQ(tarvo_reactor_lock(reactor, &held, nullptr), TARVO_OK);
        ASSERT_NE(held, nullptr);
    }
    void unlock() {
        tarvo_reactor_unlock(held, nullptr);
        held = nullptr;
    }

    // Under the lock: a cloud session's service client and client factory.
    void cloudSession() {
        // The status is not looked at: if this fails, the create call that uses the two cells
        // fails too, and its status is checked. Each case that needs a session makes a new one in
        // the same cells.
        tarvo_cloud_session_create(context, kLoginUrl, "", "", "", serviceClient, clientFactory,
                                   nullptr);
    }

    static constexpr const char* kLoginUrl = "https://127.0.0.1:9/";

    // Set while the test thread holds the reactor lock, and null otherwise.
    tarvo_reactor_hold* held = nullptr;

    tarvo_shared* context = nullptr;
    tarvo_shared* reactor = nullptr;
    tarvo_shared* client = nullptr;
    // Holds the object under test. Nothing else may keep that object alive when the finalizer
    // resets this cell, or the reset would not be the last release and would not wait.
    tarvo_shared* made = nullptr;
    // Takes the half of a cloud session that a case does not test.
    tarvo_shared* scratch = nullptr;
    tarvo_shared* serviceClient = nullptr;
    tarvo_shared* clientFactory = nullptr;
    tarvo_shared* connection = nullptr;
    tarvo_backchannel_requests* requests = nullptr;
    std::thread loop;
};

// A host's finalizer resets a holder on a thread of its own without the lock, and
// the natives below are reactor-only: their last release must wait while another
// thread holds the reactor lock, and go through once it is let go.
TEST_F(LockedReleaseTest, TheLastHolderReleasesReactorOnlyNativesUnderTheReactorLock) {
    // The make functions run with the reactor lock held by the loop below and must not take it
    // themselves.
    const struct {
        const char* what;
        std::function<tarvo_status()> make;
    } cases[] = {
        {"stream controller",
         [&] {
             return tarvo_stream_controller_create(context, "127.0.0.1:9", 0, "cam1", "main", "", 0,
                                                   nullptr, made, nullptr);
         }},
        {"PTZ client",
         [&] { return tarvo_ptz_client_create(context, "127.0.0.1:9", 0, "cam1", made, nullptr); }},
        {"HTTP server",
         [&] {
             return tarvo_http_server_create(context, testing::freePort(testing::Transport::Tcp),
                                             made, nullptr);
         }},
        {"HTTP client", [&] { return tarvo_http_client_create(context, made, nullptr); }},
        {"HTTP reverse proxy",
         [&] {
             return tarvo_http_reverse_proxy_create(context, client, "127.0.0.1:9", "http", made,
                                                    nullptr);
         }},
        {"audio back channel",
         [&] {
             return tarvo_audio_backchannel_create(context, "127.0.0.1:9", 0, requests, 101, 8000,
                                                   made, nullptr);
         }},
        {"cloud service client",
         [&] {
             // One call makes both the service client and the client factory, so each has a case
             // in which it lands in made and the other in scratch.
             const auto status = tarvo_cloud_session_create(context, kLoginUrl, "", "", "", made,
                                                            scratch, nullptr);
             // The other half is dropped at once, under the lock, so that it cannot keep the
             // object in made alive beyond the finalizer's reset.
             tarvo_shared_reset(scratch, nullptr);
             return status;
         }},
        {"cloud client factory",
         [&] {
             const auto status = tarvo_cloud_session_create(context, kLoginUrl, "", "", "",
                                                            scratch, made, nullptr);
             tarvo_shared_reset(scratch, nullptr);
             return status;
         }},
        {"cloud device connection",
         [&] {
             cloudSession();
             return tarvo_cloud_device_connection_create(context, serviceClient, clientFactory,
                                                         "device", "company", 1, made, nullptr);
         }},
        {"cloud back channel",
         [&] {
             cloudSession();
             // The connection goes into a cell of its own, because made must receive only the back
             // channel. If it cannot be made, the back channel call below is the one whose status
             // shows it.
             tarvo_cloud_device_connection_create(context, serviceClient, clientFactory, "device",
                                                  "company", 1, connection, nullptr);
             return tarvo_cloud_audio_backchannel_create(context, connection, requests, 101, 8000,
                                                         made, nullptr);
         }},
    };
    lock();
    // The reverse proxy case needs a client. It has its own cell, so it outlives the proxy and the
    // finalizer's reset lets go of the proxy alone.
    ASSERT_EQ(tarvo_http_client_create(context, client, nullptr), TARVO_OK);
    unlock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lock();
        ASSERT_EQ(c.make(), TARVO_OK);
        unlock();
        std::mutex releasing;
        std::condition_variable releasedSignal;
        bool released = false;
        // The lock is taken before the thread starts; otherwise the finalizer could finish first
        // and the test would fail by chance.
        lock();
        // The flag is set only after the reset has returned, so it stays false for as long as the
        // release is blocked.
        std::thread finalizer([&] {
            tarvo_shared_reset(made, nullptr);
            const std::lock_guard guard(releasing);
            released = true;
            releasedSignal.notify_all();
        });
        {
            std::unique_lock wait(releasing);
            // With a predicate, wait_for returns its final value: false after the full 200 ms if
            // the release is still waiting, true at once if it went through too early. Spurious
            // wake-ups do not end the wait.
            EXPECT_FALSE(releasedSignal.wait_for(wait, kHeldLockWait, [&] { return released; }));
        }
        // Always reached, since the check above is an EXPECT; with the lock still held, the
        // finalizer could never end.
        unlock();
        {
            std::unique_lock wait(releasing);
            EXPECT_TRUE(releasedSignal.wait_for(wait, kReleaseDeadline, [&] { return released; }));
        }
        // The thread uses this round's mutex, condition variable and flag by reference, and the
        // next round fills made again, so it must have ended before either happens.
        finalizer.join();
    }
}

}  // namespace
}  // namespace quorvel
