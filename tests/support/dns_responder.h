#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace quorvel::testing {

// A tiny DNS server on UDP 127.0.0.1:53 of the current network namespace (make one
// with runInNetworkNamespace first). It answers A queries for the names it knows,
// each after that name's delay, an empty answer for their other record types, and
// NXDOMAIN at once for every other name.
class DnsResponder {
public:
    struct Entry {
        std::string ipv4;
        std::chrono::milliseconds delay;
    };

    explicit DnsResponder(std::map<std::string, Entry> names);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    int queries() const { return queries_; }

private:
    void serve();

    std::map<std::string, Entry> names_;
    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

}  // namespace quorvel::testing
