#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/net/name_resolver.h"
#include "foundation/reactor/reactor.h"
#include "foundation/reactor/work_runner.h"

namespace quorvel {

// getaddrinfo on two worker threads: "ResolveRunner" for names, and
// "ResolveSprinter" for numeric addresses and "localhost", which therefore never
// wait behind a slow name. The threads inherit the namespaces of the thread that
// constructs the resolver.
class NetNameResolver : public NameResolver {
public:
    struct WorkItem {
        AsyncStub owner;
        std::string host;
        std::string service;
        std::vector<SocketAddress> addresses;
        Callback callback;
    };

    explicit NetNameResolver(std::shared_ptr<Reactor> reactor);
    // Waits for look-ups in progress; their answers are never delivered.
    ~NetNameResolver() override;

    void resolve(const AsyncHandle& owner, const StringSection& host, const StringSection& service,
                 const Callback& callback) override;

private:
    AsyncHandle token_;
    WorkRunner<WorkItem> runner_;
    WorkRunner<WorkItem> sprinter_;
};

}  // namespace quorvel
