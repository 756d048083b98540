/*
 * Exercises the pool's limits, reuse, eviction, release and diagnostics with connections that
 * never connect. The fixture runs the pool on a reactor thread: tests queue requests, let the
 * posted tasks run, then compare what each requester was given with the free and used counts.
 * Replaced allocation functions let a test steer a new object to the address of a deleted one.
 * They share a watched address and one kept block, held in atomics because allocations happen on
 * several threads.
 */
#include "http/client/http_connection_pool.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/diag/json_builder.h"
#include "foundation/log/logger.h"
#include "http/client/http_client_connection.h"
#include "http/client/http_connector.h"
#include "http/message/section_of.h"
#include "tests/support/log_capture.h"
#include "tests/support/reactor_thread.h"
#include "tests/support/wait.h"

// This program's allocation functions are malloc and free, except that a test can
// watch an object's address: the block that holds it is then kept when deleted and
// handed to the next allocation of the same size, so a new object of that type
// takes the old one's address, as allocators often arrange on their own. Sized
// deallocation is switched on for this program, so the block's size is known.
// Clang's sanitizer runtimes bring allocation functions of their own that cannot be
// replaced; there the tests run without forcing the reuse.
#define TARVO_FORCES_ADDRESS_REUSE 1
#if defined(__clang__)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#undef TARVO_FORCES_ADDRESS_REUSE
#define TARVO_FORCES_ADDRESS_REUSE 0
#endif
#endif

namespace {
// Address inside the object being watched, or null. It is cleared as soon as the block holding it
// has been caught, so one watch catches at most one block.
std::atomic<const char*> watchedAddress{nullptr};
}  // namespace

#if TARVO_FORCES_ADDRESS_REUSE
namespace {
// Size of the last caught block. It stays set after the block is handed out; a later allocation of
// that size then finds no kept block and falls through to malloc.
std::atomic<std::size_t> keptSize{0};
std::atomic<void*> keptBlock{nullptr};
}  // namespace

// The exchange takes the kept block out in one step, so two threads allocating the same size
// cannot both receive it.
void* operator new(std::size_t size) {
    if (size == keptSize.load()) {
        if (void* block = keptBlock.exchange(nullptr)) {
            return block;
        }
    }
    // malloc(0) may return null, which would be mistaken for running out of memory, so at least
    // one byte is requested.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// Without a size there is no telling whether the block contains the watched address, so blocks
// deleted this way are freed and never kept.
void operator delete(void* block) noexcept {
    std::free(block);
}

// The watched object need not start its block, as with make_shared, where it can share one with
// the reference counts; hence the range check. A 400-byte block at 1000 matches a watched address
// of 1016.
void operator delete(void* block, std::size_t size) noexcept {
    const char* start = static_cast<const char*>(block);
    const char* watched = watchedAddress.load();
    if (watched != nullptr && start <= watched && watched < start + size &&
        watchedAddress.compare_exchange_strong(watched, nullptr)) {
        // The size is stored before the block, so whoever can take the block also finds the size
        // that belongs to it.
        keptSize.store(size);
        keptBlock.store(block);
        return;
    }
    std::free(block);
}
#endif

namespace quorvel {
namespace {

// While it lives, the next object of the watched one's type made after the watched
// one is deleted takes its address.
class AddressReuse {
public:
    explicit AddressReuse(const void* address) {
        watchedAddress.store(static_cast<const char*>(address));
    }
    // The watch ends first, so that no further block is caught, and then a block that was never
    // handed out is freed. With nothing kept, this frees null, which does nothing.
    ~AddressReuse() {
        watchedAddress.store(nullptr);
#if TARVO_FORCES_ADDRESS_REUSE
        std::free(keptBlock.exchange(nullptr));
#endif
    }
    AddressReuse(const AddressReuse&) = delete;
    AddressReuse& operator=(const AddressReuse&) = delete;
};

// Connectors that are never asked to connect: the pool only hands connections out.
class IdleConnector : public HttpConnector {
public:
    // The handler is never called, so the connections stay in the NotConnected state, one of the
    // two in which the pool keeps a released connection.
    void connect(const AsyncHandle&, const std::string&, const std::string&,
                 const ConnectHandler&) override {}
    bool isViaProxy() override { return false; }
    std::shared_ptr<WebClientAuthenticator> proxyAuthenticator() override { return nullptr; }
    std::string proxyUrl() override { return {}; }
};

class IdleConnectorFactory : public HttpConnectorFactory {
public:
    std::shared_ptr<HttpConnector> create() override { return std::make_shared<IdleConnector>(); }
};

// One requester: its handle and the connections it was given.
struct Requester {
    // Stores a strong reference, so a connection outlives its removal from the pool until `given`
    // is cleared. Tests that need it destroyed must clear the vector themselves.
    void onConnection(const std::shared_ptr<HttpClientConnection>& connection) {
        given.push_back(connection);
    }
    AsyncHandle handle;
    std::vector<std::shared_ptr<HttpClientConnection>> given;
};

class HttpConnectionPoolTest : public ::testing::Test {
protected:
    void makePool(uint64_t maxConnections, uint64_t perDestination) {
        thread_.runSync([&] {
            pool_ = std::make_shared<HttpConnectionPool>(
                thread_.reactor(), std::make_shared<BufferPool>(1024),
                std::make_shared<IdleConnectorFactory>(), maxConnections, perDestination);
        });
    }
    // Requesters go first, while the pool still exists, because connections they hold may call its
    // release handler. Both steps run on the reactor thread, like every other use of the pool
    // here.
    ~HttpConnectionPoolTest() override {
        thread_.runSync([&] {
            requesters_.clear();
            pool_.reset();
        });
    }
    // Returns once the request is queued, not once it is served; call settle() before looking at
    // `given`. The reference stays valid as more requesters are added, since the vector holds
    // pointers.
    Requester& ask(const std::string& scheme, const std::string& destination) {
        thread_.runSync([&] { queueRequest(scheme, destination); });
        return *requesters_.back();
    }
    // On the reactor thread.
    Requester& queueRequest(const std::string& scheme, const std::string& destination) {
        requesters_.push_back(std::make_unique<Requester>());
        pool_->requestConnection(requesters_.back()->handle, sectionOf(scheme),
                                 sectionOf(destination),
                                 makeDelegate<&Requester::onConnection>(requesters_.back().get()));
        return *requesters_.back();
    }
    // The requester must have been given a connection already, or at() throws. It keeps its
    // reference afterwards, so tests can compare the connection or release it again.
    void release(Requester& requester, bool close) {
        thread_.runSync([&] { pool_->scheduleRelease(requester.given.at(0).get(), close); });
    }
    // Lets every posted pool task run.
    void settle() {
        // One pass would not do: the task posted by a release may itself post a run that serves a
        // waiting request.
        for (int i = 0; i < 4; ++i) {
            thread_.runSync([] {});
        }
    }
    size_t givenCount(const Requester& requester) {
        size_t count = 0;
        thread_.runSync([&] { count = requester.given.size(); });
        return count;
    }
    // The free count comes first, the used count second.
    std::pair<uint64_t, uint64_t> counts() {
        std::pair<uint64_t, uint64_t> result;
        thread_.runSync([&] { result = {pool_->freeCount(), pool_->usedCount()}; });
        return result;
    }

    testing::ReactorThread thread_;
    std::shared_ptr<HttpConnectionPool> pool_;
    std::vector<std::unique_ptr<Requester>> requesters_;
};

// With eight connections to a:80 in use, the ninth request is stepped over and the later one for
// b:80 is served.
TEST_F(HttpConnectionPoolTest, PerDestinationLimitQueuesWithoutBlockingOthers) {
    makePool(256, 8);
    std::vector<Requester*> eight;
    for (int i = 0; i < 8; ++i) {
        eight.push_back(&ask("http", "a:80"));
    }
    Requester& ninth = ask("http", "a:80");
    Requester& other = ask("http", "b:80");
    settle();
    EXPECT_EQ(givenCount(ninth), 0u);
    EXPECT_EQ(givenCount(other), 1u);
    release(*eight[0], false);
    settle();
    ASSERT_EQ(givenCount(ninth), 1u);
    // The released connection is kept and handed to the waiting request.
    EXPECT_EQ(ninth.given[0], eight[0]->given[0]);
}

TEST_F(HttpConnectionPoolTest, TotalLimitWaitsForARelease) {
    makePool(2, 0);
    // The message is logged at debug level, so that level is switched on before the limit is hit.
    log::setLogLevel("httppool", log::Debug);
    testing::LogCapture capture("httppool");
    Requester& first = ask("http", "a:80");
    ask("http", "b:80");
    settle();
    Requester& third = ask("http", "c:80");
    settle();
    EXPECT_EQ(givenCount(third), 0u);
    EXPECT_TRUE(capture.contains("Too many used connections"));
    // A closing release drops the connection, leaving one in use out of two, so the third request
    // gets a new one.
    release(first, true);
    settle();
    EXPECT_EQ(givenCount(third), 1u);
    log::resetLogLevels();
}

TEST_F(HttpConnectionPoolTest, KeptConnectionsMatchSchemeAndDestination) {
    makePool(32, 0);
    Requester& plain = ask("http", "a:80");
    settle();
    release(plain, false);
    settle();
    // Same destination but another scheme: the idle connection must be left for the request that
    // follows.
    Requester& secure = ask("https", "a:80");
    Requester& again = ask("http", "a:80");
    settle();
    EXPECT_NE(secure.given.at(0), plain.given.at(0));
    EXPECT_EQ(again.given.at(0), plain.given.at(0));
}

TEST_F(HttpConnectionPoolTest, FullPoolDropsTheLongestIdleConnection) {
    makePool(3, 0);
    Requester& oldest = ask("http", "a:80");
    Requester& newer = ask("http", "b:80");
    ask("http", "c:80");
    settle();
    // The order of these releases sets the order of the free list, so the connection to a:80 is at
    // its front and is evicted first.
    release(oldest, false);
    release(newer, false);
    settle();
    EXPECT_EQ(counts(), std::make_pair(uint64_t{2}, uint64_t{1}));
    std::weak_ptr<HttpClientConnection> dropped = oldest.given.at(0);
    // The requester's own reference must go too, or the weak one would not expire on eviction.
    thread_.runSync([&] { oldest.given.clear(); });
    ask("http", "d:80");
    settle();
    EXPECT_EQ(counts(), std::make_pair(uint64_t{1}, uint64_t{2}));
    EXPECT_TRUE(dropped.expired());
}

TEST_F(HttpConnectionPoolTest, RequesterThatRenewedItsHandleIsForgotten) {
    makePool(32, 0);
    thread_.runSync([&] {
        requesters_.push_back(std::make_unique<Requester>());
        Requester& gone = *requesters_.back();
        pool_->requestConnection(gone.handle, sectionOf("http"), sectionOf("a:80"),
                                 makeDelegate<&Requester::onConnection>(&gone));
        // Runs in the same task as the request, so the handle is replaced before the posted run
        // checks the owner. The request is then erased before any connection is created, which the
        // zero counts confirm.
        gone.handle = AsyncHandle();
    });
    settle();
    EXPECT_EQ(givenCount(*requesters_.back()), 0u);
    EXPECT_EQ(counts(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(HttpConnectionPoolTest, CloseWhileIdleRemovesFromTheFreeList) {
    makePool(32, 0);
    Requester& requester = ask("http", "a:80");
    settle();
    release(requester, false);
    settle();
    EXPECT_EQ(counts(), std::make_pair(uint64_t{1}, uint64_t{0}));
    // The second release finds the connection on the free list instead of the used one, and its
    // close mark takes it off.
    release(requester, true);
    settle();
    EXPECT_EQ(counts(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

// An idle connection closes itself while a request evicts it: the release it
// scheduled runs after a new connection has taken the evicted one's place.
TEST_F(HttpConnectionPoolTest, StaleReleaseLeavesANewConnectionAtTheSameAddressCounted) {
    makePool(1, 0);
    Requester& stale = ask("http", "a:80");
    settle();
    release(stale, false);
    settle();
    HttpClientConnection* evicted = stale.given.at(0).get();
    const AddressReuse reuse(evicted);
    Requester* live = nullptr;
    // All three steps share one task, so neither posted task runs in between. The request's run
    // comes first and evicts the idle connection, whose last strong reference is then the pool's;
    // the release runs after it and finds its weak reference expired.
    thread_.runSync([&] {
        live = &queueRequest("http", "b:80");
        pool_->scheduleRelease(evicted, true);
        stale.given.clear();
    });
    settle();
    ASSERT_EQ(givenCount(*live), 1u);
    EXPECT_EQ(counts(), std::make_pair(uint64_t{0}, uint64_t{1}));
    // If the stale release had taken the live connection off the used list, the pool would have
    // room and this request would be served at once.
    Requester& waiting = ask("http", "b:80");
    settle();
    EXPECT_EQ(givenCount(waiting), 0u) << "the live connection still fills the pool";
    release(*live, false);
    settle();
    ASSERT_EQ(givenCount(waiting), 1u);
    EXPECT_EQ(waiting.given[0], live->given[0]);
}

TEST_F(HttpConnectionPoolTest, DiagnosticsListBothSides) {
    makePool(32, 0);
    std::string empty;
    thread_.runSync([&] {
        JsonBuilder builder;
        pool_->writeDiagnostics(builder);
        empty = builder.toString();
    });
    // A list without connections is written as null, not as an empty array.
    EXPECT_EQ(empty, "{\"usedConnections\":null,\"freeConnections\":null}");
    ask("http", "a:80");
    settle();
    std::string one;
    thread_.runSync([&] {
        JsonBuilder builder;
        pool_->writeDiagnostics(builder);
        one = builder.toString();
    });
    EXPECT_NE(one.find("\"state\":\"NotConnected\""), std::string::npos) << one;
    EXPECT_NE(one.find("\"responseTimeout\":\"00:00:00.000000\""), std::string::npos) << one;
}

}  // namespace
}  // namespace quorvel
