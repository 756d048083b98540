/*
 * Wires a chain of cloud objects to a service process on loopback and lets a test drive them with
 * blocking calls. The objects are created, used and released inside thread.runSync, on the reactor
 * thread, while the test thread waits for completions through atomics. startService has to succeed
 * before any login or request, since it fills the pointers they use. Logins report through a
 * LoginOutcome, and run gathers a whole HTTP exchange into an Outcome.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "cloud/device/cloud_device_client.h"
#include "cloud/device/http_cloud_device_login_session.h"
#include "cloud/relay/http_relay_login_client.h"
#include "cloud/service/cloud_service_client.h"
#include "cloud/service/http_cloud_service_login_session.h"
#include "foundation/base/async_handle.h"
#include "http/cookies/memory_cookie_store.h"
#include "http/testing/client_harness.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "tests/support/cloud_service_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_pki.h"

namespace quorvel::testing {

// What one login handed to its caller, written on the reactor thread and read by
// the test once `done` is set.
template <typename Info>
struct LoginOutcome {
    std::atomic<int> calls{0};
    unsigned code = 0;
    std::shared_ptr<Info> info;

    auto completion() {
        // The callback holds a plain `this`, so the outcome must stay at its address until the
        // login has completed.
        return [this](unsigned result, const std::shared_ptr<Info>& given) {
            code = result;
            info = given;
            // Raised last: the atomic increment publishes `code` and `info`, so a test that sees a
            // count above 0 can read both without a lock.
            ++calls;
        };
    }
    bool wait() {
        return waitUntil([this] { return calls.load() > 0; }, std::chrono::seconds(10));
    }
};

// Our cloud service on loopback and the engine's cloud objects over one HTTP
// client that verifies the service against the test CA and keeps cookies. The
// device login session's throttle runs on `clock`.
class CloudHarness : protected ClientHarness {
protected:
    static constexpr const char* kTenant = "tenant 7";
    // The slash and question mark would split a URL path if they were inserted without
    // percent-encoding.
    static constexpr const char* kDevice = "cam/01?x=1";

    // Starts the service; false when python3 is missing.
    bool startService(const std::string& base = "") {
        peer = CloudServicePeer::start(base);
        if (!peer) {
            return false;
        }
        // Done before the sessions exist, so the test CA is loaded before their first request.
        tls->loadVerifyFile(TestPki::shared().caCert());
        thread.runSync([&] {
            client->setCookieStore(std::make_shared<MemoryCookieStore>(clock));
            // The order follows the dependencies: the service client takes the service session,
            // the relay login factory takes the service client, the device session takes that
            // factory, and the device client takes the device session.
            serviceSession = std::make_shared<HttpCloudServiceLoginSession>(
                thread.reactor(), client, Uri(peer->loginUrl()));
            serviceClient = std::make_shared<CloudServiceClient>(
                thread.reactor(), client, serviceSession, Uri(peer->loginUrl()), true);
            deviceSession = std::make_shared<HttpCloudDeviceLoginSession>(
                thread.reactor(),
                std::make_shared<HttpRelayLoginClientFactory>(
                    thread.reactor(), client, serviceClient, kTenant, kDevice, Credentials{}),
                clock);
            deviceClient =
                std::make_shared<CloudDeviceClient>(thread.reactor(), client, deviceSession);
        });
        return true;
    }
    ~CloudHarness() {
        // Releases the objects in the reverse of their creation order. The body runs before
        // members and the base are destroyed, so the peer and the reactor thread still exist. If
        // startService returned false the pointers are null and the resets do nothing.
        thread.runSync([&] {
            deviceClient.reset();
            deviceSession.reset();
            serviceClient.reset();
            serviceSession.reset();
        });
    }

    void setServiceCredentials(const std::string& user, const std::string& password) {
        thread.runSync([&] { serviceSession->setCredentials(Credentials{user, password}); });
    }

    // One service login through the session, waited for.
    unsigned serviceLogin() {
        LoginOutcome<ServiceLoginInfo> outcome;
        thread.runSync([&] { serviceSession->login(owner, outcome.completion()); });
        EXPECT_TRUE(outcome.wait()) << "service login never completed";
        return outcome.code;
    }
    unsigned deviceLogin() {
        LoginOutcome<RelayLoginInfo> outcome;
        thread.runSync([&] { deviceSession->login(owner, outcome.completion()); });
        EXPECT_TRUE(outcome.wait()) << "device login never completed";
        return outcome.code;
    }

    // A request of `service` run to its end, its whole body collected.
    Outcome run(WebServiceClient& service, const std::string& method, const std::string& path,
                const std::string& body = "",
                const std::function<void(WebClientRequest&)>& configure = {}) {
        std::atomic<bool> done{false};
        // Gives makeDelegate a member function to bind. The flag and `done` live on this stack
        // frame, so the frame has to outlast the exchange.
        struct Flag {
            void onDone() { *done = true; }
            std::atomic<bool>* done;
        } flag{&done};
        std::shared_ptr<HttpExchange> exchange;
        thread.runSync([&] {
            auto request = service.createRequest(sectionOf(method), sectionOf(path));
            // Runs on the reactor thread before the exchange starts, so a test can still change
            // the request.
            if (configure) {
                configure(*request);
            }
            exchange = std::make_shared<HttpExchange>(thread.reactor(), request);
            exchange->start(makeDelegate<&Flag::onDone>(&flag), body);
        });
        EXPECT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::seconds(15)))
            << method << " " << path << " never ended";
        Outcome outcome;
        // The results are copied out on the reactor thread, and the exchange gives up its
        // reference there too.
        thread.runSync([&] {
            outcome.result = exchange->result();
            // An exchange can end without a response, for example when the connection fails; the
            // status then keeps its initial value.
            if (exchange->response()) {
                outcome.status = exchange->response()->headers().status();
            }
            outcome.body = exchange->bodyText();
            exchange.reset();
        });
        return outcome;
    }

    // The cookie store and the device login session share this clock, so moving it affects both.
    std::shared_ptr<ManualTimeProvider> clock = std::make_shared<ManualTimeProvider>();
    std::unique_ptr<CloudServicePeer> peer;
    std::shared_ptr<HttpCloudServiceLoginSession> serviceSession;
    std::shared_ptr<CloudServiceClient> serviceClient;
    std::shared_ptr<HttpCloudDeviceLoginSession> deviceSession;
    std::shared_ptr<CloudDeviceClient> deviceClient;
    AsyncHandle owner;
};

}  // namespace quorvel::testing
