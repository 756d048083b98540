/*
 * Checks NetNameResolver end to end, from a host and service given as text to the address list its
 * callback delivers. Each test passes a body to inNamespace, which writes the private files,
 * starts the DNS responder, creates the resolver, runs the body and destroys the resolver again.
 * The body sends requests through the fixture's resolve helpers, which take the reactor lock.
 * Callbacks store what arrives in the shared Answers, and tests that expect an answer poll has()
 * from the test thread before they read it with of().
 */
#include "foundation/net/net_name_resolver.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include "foundation/log/logger.h"
#include "foundation/reactor/scoped_reactor_lock.h"
#include "tests/support/dns_responder.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_namespace.h"
#include "tests/support/peer_process.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Long enough that half of it (750 ms) is a fair limit for the quick answers, and well under the 5
// s timeout in resolv.conf, so the slow look-up still succeeds.
constexpr auto kSlowAnswer = 1500ms;

// One answer as the test thread sees it.
struct Answers {
    // Guards both containers, since callbacks write while the test thread polls.
    std::mutex mutex;
    std::map<std::string, std::vector<SocketAddress>> byHost;
    // One entry per delivery, repeats included, whereas byHost keeps only the latest answer for a
    // host.
    std::vector<std::string> order;

    // The callback holds a plain pointer to this object, so no delivery may come after it is
    // destroyed; inNamespace resets the resolver before the fixture goes.
    NameResolver::Callback callbackFor(const std::string& host) {
        return [this, host](const std::vector<SocketAddress>& addresses) {
            std::lock_guard lock(mutex);
            byHost[host] = addresses;
            order.push_back(host);
        };
    }
    bool has(const std::string& host) {
        std::lock_guard lock(mutex);
        return byHost.count(host) != 0;
    }
    std::vector<SocketAddress> of(const std::string& host) {
        // Copies under the lock, so the caller can walk the result without holding it. at() throws
        // for a host that has no answer yet, hence has() comes first.
        std::lock_guard lock(mutex);
        return byHost.at(host);
    }
};

std::string display(const SocketAddress& address) {
    std::ostringstream text;
    text << address;
    return text.str();
}

// Every test runs in a network and mount namespace of its own: its /etc/hosts
// and /etc/resolv.conf are the test's, and the only DNS server is the test's
// responder on 127.0.0.1:53, which answers "slow.test" late.
class NameResolverTest : public ::testing::Test {
protected:
    void inNamespace(const std::function<void()>& body) {
        // The process id keeps test processes that run side by side out of each other's files.
        const std::string dir = ::testing::TempDir() + "resolver." + std::to_string(::getpid());
        testing::runCommand("mkdir -p " + dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it is mounted below.
        std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n"
                                         "127.0.0.7 camera.test\n"
                                         "10.9.8.7 dual.test\nfd00::7 dual.test\n";
        std::ofstream(dir + "/resolv.conf")
            << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
        const bool entered = testing::runInNetworkNamespace(
            [&] {
                testing::bindMount(dir + "/hosts", "/etc/hosts");
                testing::bindMount(dir + "/resolv.conf", "/etc/resolv.conf");
                // Declared before the resolver is created and destroyed after it is reset, so a
                // look-up still in progress at the end has a server to answer it.
                testing::DnsResponder dns({{"slow.test", {"10.0.0.99", kSlowAnswer}}});
                resolver = std::make_unique<NetNameResolver>(loop.reactor());
                body();
                // Runs even when an ASSERT leaves the body early, because that returns from the
                // body alone. Does nothing if the body has already reset the resolver.
                resolver.reset();
            },
            true);
        if (!entered) {
            GTEST_SKIP() << "*** SKIPPED: cannot make network and mount namespaces (needs root)";
        }
    }

    void resolve(const std::string& host, const std::string& service, const AsyncHandle& owner) {
        // The last test calls this with the lock already held on the same thread, so the lock has
        // to allow nesting.
        ScopedReactorLock lock(*loop.reactor());
        resolver->resolve(owner, StringSection(host, 0), StringSection(service, 0),
                          answers.callbackFor(host));
    }
    void resolve(const std::string& host, const std::string& service) {
        resolve(host, service, caller);
    }

    // Declared first and so destroyed last: the reactor outlives the resolver and the handle that
    // use it.
    testing::ReactorThread loop;
    std::unique_ptr<NetNameResolver> resolver;
    // Default owner of requests. It is not renewed during a test, so answers to it are not
    // dropped.
    AsyncHandle caller;
    Answers answers;
};

TEST_F(NameResolverTest, NumericHostsAndLocalhostNeverWaitBehindASlowName) {
    testing::LogCapture trace("resolver");
    log::setLogLevel("resolver", log::Debug);
    inNamespace([&] {
        const auto start = std::chrono::steady_clock::now();
        // The slow name goes first: if the requests shared one queue, those after it would need at
        // least 1500 ms and miss the 750 ms limit below.
        resolve("slow.test", "http");
        resolve("192.168.1.10", "554");
        resolve("::1", "80");
        resolve("LocalHost", "http");
        resolve("[::1]:8080", "http");
        ASSERT_TRUE(waitUntil([&] {
            return answers.has("192.168.1.10") && answers.has("::1") && answers.has("LocalHost") &&
                   answers.has("[::1]:8080");
        }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, kSlowAnswer / 2);
        // Still unanswered here, which shows that the others overtook it and that the responder
        // really was late.
        EXPECT_FALSE(answers.has("slow.test"));
        ASSERT_TRUE(waitUntil([&] { return answers.has("slow.test"); }, 10s));

        EXPECT_EQ(answers.of("192.168.1.10"),
                  std::vector{SocketAddress(inet::IPv4, "192.168.1.10", 554)});
        EXPECT_EQ(answers.of("::1"), std::vector{SocketAddress(inet::IPv6, "::1", 80)});
        EXPECT_EQ(answers.of("[::1]:8080"), std::vector{SocketAddress(inet::IPv6, "::1", 8080)});
        const auto local = answers.of("LocalHost");
        ASSERT_FALSE(local.empty());
        for (const SocketAddress& address : local) {
            EXPECT_TRUE(address.isLoopback());
            EXPECT_EQ(address.port(), 80);
        }
        EXPECT_EQ(answers.of("slow.test"), std::vector{SocketAddress(inet::IPv4, "10.0.0.99", 80)});
    });
    log::resetLogLevels();
    EXPECT_TRUE(trace.contains("Resolving host slow.test, service http"));
    EXPECT_TRUE(trace.contains("Host LocalHost is IPV4, IPV6 or 'localhost', using sprinter"));
    EXPECT_FALSE(trace.contains("Host slow.test is IPV4, IPV6 or 'localhost', using sprinter"));
    EXPECT_TRUE(trace.contains("slow.test -> 10.0.0.99:80"));
}

TEST_F(NameResolverTest, NamesFromTheHostsFileMatchGetentAndCarryTheirPorts) {
    inNamespace([&] {
        resolve("dual.test", "https");
        resolve("camera.test:8080", "http");
        ASSERT_TRUE(
            waitUntil([&] { return answers.has("dual.test") && answers.has("camera.test:8080"); }));
        std::set<std::string> expected;
        // getent prints a line per address and socket type, so an address repeats; the set folds
        // the repeats and also makes the comparison independent of order. Only the first word of a
        // line is kept.
        std::istringstream getent(testing::runCommand("getent ahosts dual.test"));
        std::string address, rest;
        while (getent >> address && std::getline(getent, rest)) {
            expected.insert(address);
        }
        std::set<std::string> got;
        for (const SocketAddress& a : answers.of("dual.test")) {
            got.insert(a.addressString());
            EXPECT_EQ(a.port(), 443);
        }
        EXPECT_EQ(got, expected);
        // Compares the list with its own set: a repeat per socket type, as getent shows, would
        // make the list longer.
        EXPECT_EQ(answers.of("dual.test").size(), got.size()) << "one answer per address";
        // A port in the host text wins over the service: 8080, not the 80 of "http".
        EXPECT_EQ(answers.of("camera.test:8080"),
                  std::vector{SocketAddress(inet::IPv4, "127.0.0.7", 8080)});
    });
}

TEST_F(NameResolverTest, ALinkLocalLiteralKeepsItsScopeWithAWellKnownPort) {
    inNamespace([&] {
        resolve("fe80::1%lo", "http");
        ASSERT_TRUE(waitUntil([&] { return answers.has("fe80::1%lo"); }));
        const auto got = answers.of("fe80::1%lo");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(display(got[0]), "[fe80::1]:80");
        // The printed form leaves the scope out, so it is checked apart. The index is looked up
        // inside the namespace, where the resolver worked too.
        EXPECT_EQ(got[0].scopeId(), ::if_nametoindex("lo"));
    });
}

TEST_F(NameResolverTest, AnUnknownNameAnswersEmptyAndLogsTheFailure) {
    testing::LogCapture notices("resolver");
    inNamespace([&] {
        resolve("nowhere.test", "80");
        resolve("localhost:", "81");
        ASSERT_TRUE(
            waitUntil([&] { return answers.has("nowhere.test") && answers.has("localhost:"); }));
        // An empty list is still a delivery: has() turned true above, which tells failure from
        // silence.
        EXPECT_TRUE(answers.of("nowhere.test").empty());
        EXPECT_TRUE(answers.of("localhost:").empty());
    });
    bool logged = false;
    for (const auto& line : notices.lines()) {
        // rfind with position 0 can match only at the start, so this is a prefix test; the error
        // code that follows is left open.
        if (line.text.rfind("Failed to resolve host nowhere.test, service 80: error code ", 0) ==
            0) {
            logged = true;
            EXPECT_EQ(line.level, log::Notice);
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(NameResolverTest, NoAnswerAfterTheCallerRenewsItsHandleOrTheResolverGoes) {
    inNamespace([&] {
        {
            // Resolve and renew under one lock: a numeric answer is ready at once and
            // would be delivered, rightly, if the handle still lived between the two.
            ScopedReactorLock lock(*loop.reactor());
            AsyncHandle shortLived;
            resolve("slow.test", "80", shortLived);
            resolve("127.0.0.1", "1", shortLived);
            shortLived = AsyncHandle();
        }
        // Owned by the fixture's live handle, so only the resolver's destruction can keep this
        // answer back.
        resolve("slow.test", "81");
        // Destruction waits for the look-up in progress and delivers nothing.
        std::this_thread::sleep_for(50ms);
        resolver.reset();
        // An empty task run through the loop lets deliveries queued before it happen first, so a
        // stray one would already be in `order`.
        loop.runSync([] {});
        EXPECT_TRUE(answers.order.empty());
    });
}

}  // namespace
}  // namespace quorvel
