/*
 * Carries each look-up as a WorkItem from resolve to one of two runners, where resolveHost fills
 * in the addresses, and then to deliver, which passes them to the callback. A failed look-up is
 * delivered like any other, with an empty list. The item holds a stub of its owner, and deliver
 * asks it first, so no callback runs for an owner that has gone.
 */
#include "foundation/net/net_name_resolver.h"

#include <functional>
#include <sstream>

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include "foundation/log/logger.h"
#include "foundation/net/host_port.h"

namespace quorvel {
namespace {

const Logger logger("resolver");

bool isNumericHost(const std::string& host) {
    return SocketAddress::isAddressString(inet::IPv4, host) ||
           SocketAddress::isAddressString(inet::IPv6, host);
}

bool isLocalhost(const std::string& host) {
    return ::strcasecmp(host.c_str(), "localhost") == 0;
}

// These names work without the system's services database. 0 means not listed, and getaddrinfo
// then interprets the service itself.
int wellKnownPort(const std::string& service) {
    static const struct {
        const char* name;
        int port;
    } kServices[] = {{"http", 80}, {"https", 443}, {"rtsp", 554}, {"stun", 3478}};
    for (const auto& entry : kServices) {
        if (::strcasecmp(service.c_str(), entry.name) == 0) {
            return entry.port;
        }
    }
    return 0;
}

std::string display(const SocketAddress& address) {
    std::ostringstream text;
    text << address;
    return text.str();
}

// One stream-type answer per address (Linux would otherwise list each address once
// per socket type); numeric hosts are parsed, never looked up.
void resolveHost(NetNameResolver::WorkItem& item) {
    const int port = wellKnownPort(item.service);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = isNumericHost(item.host) ? AI_NUMERICHOST : 0;
    // A listed service is withheld from getaddrinfo and its port is put into each answer below:
    // "rtsp" gives null here and 554 there. "8080" is not listed and is passed on. An empty
    // service leaves the port at 0.
    const char* service = port != 0 || item.service.empty() ? nullptr : item.service.c_str();
    addrinfo* results = nullptr;
    const int status = ::getaddrinfo(item.host.c_str(), service, &hints, &results);
    if (status != 0) {
        logf(logger, log::Notice, "Failed to resolve host %s, service %s: error code %d", item.host,
             item.service, status);
        // There is no result list to free after a failure, and the empty address list tells the
        // caller.
        return;
    }
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        SocketAddress address(entry->ai_addr, entry->ai_addrlen);
        if (port != 0) {
            address = SocketAddress(address, port);
        }
        item.addresses.push_back(address);
        // Checked first so that addresses are not formatted when nobody logs them.
        if (logger.isEnabled(log::Debug)) {
            logf(logger, log::Debug, "%s -> %s", item.host, display(address));
        }
    }
    ::freeaddrinfo(results);
}

void deliver(const NetNameResolver::WorkItem& item, bool) {
    if (item.owner.canCall()) {
        if (!item.callback) {
            throw std::bad_function_call();
        }
        item.callback(item.addresses);
    }
}

}  // namespace

NetNameResolver::NetNameResolver(std::shared_ptr<Reactor> reactor)
    : runner_(reactor, "ResolveRunner", resolveHost),
      sprinter_(reactor, "ResolveSprinter", resolveHost) {
    runner_.start();
    sprinter_.start();
}

NetNameResolver::~NetNameResolver() = default;

void NetNameResolver::resolve(const AsyncHandle& owner, const StringSection& host,
                              const StringSection& service, const Callback& callback) {
    logf(logger, log::Debug, "Resolving host %s, service %s", host.str(), service.str());
    HostAndService split = splitHostPort(host.str(), service.str());
    WorkItem item{owner.getStub(), std::move(split.host), std::move(split.service), {}, callback};
    if (isNumericHost(item.host) || isLocalhost(item.host)) {
        logf(logger, log::Debug, "Host %s is IPV4, IPV6 or 'localhost', using sprinter", item.host);
        sprinter_.post(token_, item, deliver);
    } else {
        runner_.post(token_, item, deliver);
    }
}

}  // namespace quorvel
