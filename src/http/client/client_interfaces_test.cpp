/*
 * Tests small pieces of the HTTP client and message code without a network. The stub classes fill
 * in the abstract interfaces with empty methods and keep just what a test reads back: the recorded
 * calls or a message head. The URL test follows a request from the service client through
 * RecordingClient to the head of the returned request. The collector test alone needs a reactor
 * thread, since its pipeline runs there.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "http/client/basic_web_service_client.h"
#include "http/client/body_collector.h"
#include "http/client/http_client.h"
#include "http/client/net_error.h"
#include "http/client/web_client_request.h"
#include "http/message/message_headers.h"
#include "http/message/section_of.h"
#include "http/message/web_response.h"
#include "tests/support/reactor_thread.h"

namespace quorvel {
namespace {

TEST(NetErrorTest, PrintsNamesAndNumbersPastTheTable) {
    EXPECT_EQ(neterror::toString(neterror::NoError), "NoError");
    EXPECT_EQ(neterror::toString(neterror::ResponseTimeout), "ResponseTimeout");
    EXPECT_EQ(neterror::toString(neterror::LoginFailed), "LoginFailed");
    // 15 has no name of its own, so its decimal digits are expected.
    EXPECT_EQ(neterror::toString(15), "15");
}

// A request that only holds its head.
class HeadOnlyRequest : public WebClientRequest {
public:
    HeadOnlyRequest(StringSection method, StringSection path)
        : head_(method, path, sectionOf("HTTP/1.1")) {}
    void setResponseHandler(const Delegate<void(const std::shared_ptr<WebClientResponse>&)>&)
        override {}
    void setErrorHandler(const Delegate<void(unsigned)>&) override {}
    void setResponseTimeout(const Duration&) override {}
    void setBodyTimeout(const Duration&) override {}
    // A real head, because fields added while the request is being created, such as Authorization,
    // are read back here by the test.
    MessageHeaders& headers() override { return head_; }
    void setCloseConnection() override {}
    void setFollowRedirects(bool) override {}
    void send(const void*, uint64_t) override {}
    void startStreaming() override {}
    std::shared_ptr<DataSinkImpl<BufferChainPtr>> bodySink() override { return nullptr; }
    unsigned state() const override { return 0; }
    void cancel() override {}

private:
    MessageHeaders head_;
};

// Records what a web service client asks of its HTTP client.
class RecordingClient : public HttpClient {
public:
    std::shared_ptr<WebClientRequest> createRequest(StringSection method, StringSection scheme,
                                                    StringSection authority,
                                                    StringSection path) override {
        // str() makes copies, as the sections may point to text that is gone once the call
        // returns. The order is the one Case::expected uses.
        calls.push_back({method.str(), scheme.str(), authority.str(), path.str()});
        return std::make_shared<HeadOnlyRequest>(method, path);
    }
    std::shared_ptr<WebClientRequest> createRequestVia(StringSection, StringSection, StringSection,
                                                       StringSection, StringSection) override {
        // Records nothing, so a service that took this way would fail the check on the size of
        // `calls`.
        return nullptr;
    }
    void storeSessionCookie(StringSection, StringSection, StringSection) override {}
    void setUserAgent(const std::string&) override {}
    std::string getUserAgent() override { return {}; }

    std::vector<std::vector<std::string>> calls;
};

TEST(BasicWebServiceClientTest, ResolvesRelativeUrlsAgainstItsBase) {
    struct Case {
        std::string base;
        std::string relative;
        std::vector<std::string> expected;
        // The "Authorization" the request carries; empty for none.
        std::string authorization;
    };
    // The first case keeps the query with the path. The second has neither a base path nor a
    // relative URL and still asks for "/". In the third the leading slash discards "/base/". The
    // last two move the user information out of the authority into the header: once with a
    // percent-encoded password, once with no password at all, where the header is still expected
    // and the IPv6 brackets stay with the port.
    const std::vector<Case> cases = {
        {"https://h:8080/", "api/x?y=1", {"GET", "https", "h:8080", "/api/x?y=1"}, ""},
        {"http://h", "", {"GET", "http", "h", "/"}, ""},
        {"http://h:1/base/", "/abs", {"GET", "http", "h:1", "/abs"}, ""},
        // User information is the caller's credentials, never part of the host.
        {"http://admin:se%3Acret@h:1/", "x", {"GET", "http", "h:1", "/x"},
         "Basic YWRtaW46c2U6Y3JldA=="},
        {"http://admin@[::1]:80/", "x", {"GET", "http", "[::1]:80", "/x"}, "Basic YWRtaW46"},
    };
    for (const auto& c : cases) {
        // A new client for each case, so exactly one recorded call is expected every time.
        auto client = std::make_shared<RecordingClient>();
        BasicWebServiceClient service(client, c.base);
        const auto request = service.createRequest(sectionOf("GET"), sectionOf(c.relative));
        ASSERT_EQ(client->calls.size(), 1u);
        EXPECT_EQ(client->calls[0], c.expected) << c.base << " + " << c.relative;
        const auto field = request->headers().find("Authorization");
        // end() must be ruled out first, because there is no field to take a value from.
        EXPECT_EQ(field == request->headers().end() ? "" : field.value().str(), c.authorization)
            << c.base;
    }
    // host() leaves out the port, unlike the authority recorded above.
    BasicWebServiceClient service(std::make_shared<RecordingClient>(), "http://camera.local:8080/");
    EXPECT_EQ(service.host(), "camera.local");
    EXPECT_EQ(service.apiPrefix(), "/api");
    EXPECT_TRUE(service.extraHeaders().empty());
}

// Compares addresses rather than text: if the collected partitions are the very buffers that were
// filled, nothing was copied on the way.
TEST(BodyCollectorTest, LinksChainsWithoutCopying) {
    testing::ReactorThread thread;
    auto pool = std::make_shared<BufferPool>(1024);
    BodyCollector collector;
    auto source = std::make_shared<DataSourceImpl<BufferChainPtr>>();
    std::vector<const uint8_t*> partitions;
    // The collector belongs to the reactor thread, so linking and sending happen there. The checks
    // follow once runSync has returned.
    thread.runSync([&] {
        connectPipeline<BufferChainPtr>(source, collector.sink(), thread.reactor());
        for (const char* text : {"0123456789", "abcde"}) {
            // Sized without the terminating zero: 10 and 5 bytes, which make up the 15 expected
            // below.
            BufferChain chain = pool->allocate(std::strlen(text));
            std::copy_n(text, std::strlen(text), chain.first()->data());
            partitions.push_back(chain.first()->data());
            EXPECT_TRUE(source->trySend(BufferChainPtr(chain)));
        }
    });
    ASSERT_TRUE(collector.collected());
    const BufferChain* chain = collector.collected().get();
    EXPECT_EQ(chain->size(), 15u);
    ASSERT_EQ(chain->partitionCount(), 2u);
    // The order counts too: the chain sent first must come first, with the second linked behind
    // it.
    EXPECT_EQ(chain->first()->data(), partitions[0]);
    EXPECT_EQ(chain->first()->next->data(), partitions[1]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(partitions[0]), 10), "0123456789");
}

class HeadOnlyResponse : public WebResponse {
public:
    MessageHeaders& headers() override { return head; }
    bool start() override { return false; }
    bool send(const void*, uint64_t) override { return false; }
    std::weak_ptr<DataSinkImpl<BufferChainPtr>> bodySink() override { return {}; }
    void retain(std::shared_ptr<void>) override {}
    void abort() override {}
    // Public so that the tests can compare its bytes. setNoCache is inherited and shows its effect
    // here, so the other overrides merely make the class concrete.
    MessageHeaders head{200, sectionOf("OK"), sectionOf("HTTP/1.1")};
};

TEST(WebResponseTest, SetNoCacheAddsBothFieldsOnlyWithoutCacheControl) {
    HeadOnlyResponse plain;
    plain.setNoCache();
    // Compares the whole head, so the order of the two fields and the closing blank line are
    // checked as well.
    EXPECT_EQ(std::string(plain.head.data(), plain.head.size()),
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n");

    HeadOnlyResponse cached;
    cached.head.addField(sectionOf("cache-control"), sectionOf("max-age=5"));
    // A copy of the bytes, since comparing the head with itself after the call would prove
    // nothing.
    const std::string before(cached.head.data(), cached.head.size());
    cached.setNoCache();
    EXPECT_EQ(std::string(cached.head.data(), cached.head.size()), before);
}

}  // namespace
}  // namespace quorvel
