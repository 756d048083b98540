/*
 * Answers DNS queries from a fixed table of names on a thread of its own. The serve loop receives
 * at most one packet per round, parses its question, looks the name up and queues the query with a
 * due time; the same round then answers every query that has come due. The table is set before the
 * thread starts and only read afterwards, while the stop flag and the query counter are atomic
 * because other threads touch them.
 */
#include "tests/support/dns_responder.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::testing {
namespace {

constexpr uint16_t kTypeA = 1;

// A received query with its lookup result, kept until its reply is due; ipv4 is empty when the
// name is unknown.
struct Query {
    std::vector<unsigned char> packet;
    sockaddr_in from;
    std::chrono::steady_clock::time_point due;
    bool known;
    std::string ipv4;
};

// The dotted name of the question and the offset just past it; false when the
// packet is not a plain one-question query.
bool questionName(const std::vector<unsigned char>& packet, std::string& name, size_t& end) {
    // The question begins after the 12-byte header, as length-prefixed labels ending in a zero
    // byte. For "a.bc" the labels start at 12 and 14, the zero byte is at 17 and the end offset is
    // 22.
    size_t at = 12;
    while (at < packet.size() && packet[at] != 0) {
        const size_t length = packet[at];
        // Labels have at most 63 bytes, so this also turns away compression pointers, whose first
        // byte is larger. The second test keeps the label and the byte after it inside the packet.
        if (length > 63 || at + 1 + length >= packet.size()) {
            return false;
        }
        name.append(name.empty() ? "" : ".");
        name.append(reinterpret_cast<const char*>(&packet[at + 1]), length);
        at += 1 + length;
    }
    end = at + 5;  // the zero byte, type and class
    return end <= packet.size();
}

std::vector<unsigned char> answer(const Query& query, size_t questionEnd) {
    // Copying the header keeps the query's ID, by which the client matches the reply. Whatever
    // follows the question, such as an EDNS record, is cut off.
    std::vector<unsigned char> reply(query.packet.begin(),
                                     query.packet.begin() + static_cast<long>(questionEnd));
    // The question ends with two bytes of type and two of class, so the type starts four bytes
    // before its end.
    const uint16_t type =
        static_cast<uint16_t>(reply[questionEnd - 4] << 8 | reply[questionEnd - 3]);
    reply[2] = 0x81;                       // response, recursion desired
    reply[3] = query.known ? 0x80 : 0x83;  // recursion available; NXDOMAIN when unknown
    reply[4] = 0, reply[5] = 1;            // one question
    // The record counts were copied from the query and must be cleared, or the reply would
    // announce records that were cut off above.
    reply[6] = 0, reply[7] = 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (query.known && type == kTypeA) {
        reply[7] = 1;
        const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.insert(reply.end(), std::begin(record), std::end(record));
        // inet_pton stores the address in network byte order, so its four bytes can be appended as
        // they lie in memory.
        in_addr address{};
        ::inet_pton(AF_INET, query.ipv4.c_str(), &address);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
        reply.insert(reply.end(), bytes, bytes + 4);
    }
    return reply;
}

}  // namespace

DnsResponder::DnsResponder(std::map<std::string, Entry> names) : names_(std::move(names)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("cannot bind the DNS responder to 127.0.0.1:53");
    }
    // Started last, because serve uses the bound socket at once.
    thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
    stopping_ = true;
    // The join must come before the close, since serve may still be polling or sending on the
    // socket. It takes about 10 ms at most when no traffic arrives.
    thread_.join();
    ::close(socket_);
}

// Queries wait in a list until they are due; every wait is bounded by 10 ms polls.
void DnsResponder::serve() {
    std::vector<Query> waiting;
    while (!stopping_) {
        pollfd readable{socket_, POLLIN, 0};
        if (::poll(&readable, 1, 10) > 0) {
            // 512 bytes is the classic limit for a DNS message over UDP; recvfrom cuts off
            // anything beyond it.
            Query query{std::vector<unsigned char>(512), {}, {}, false, {}};
            socklen_t length = sizeof(query.from);
            const ssize_t got = ::recvfrom(socket_, query.packet.data(), query.packet.size(), 0,
                                           reinterpret_cast<sockaddr*>(&query.from), &length);
            // Anything shorter than the fixed DNS header is dropped without a reply, and so is a
            // packet whose question cannot be parsed; neither is counted.
            if (got >= 12) {
                query.packet.resize(static_cast<size_t>(got));
                std::string name;
                size_t end = 0;
                if (questionName(query.packet, name, end)) {
                    ++queries_;
                    const auto found =
                        std::find_if(names_.begin(), names_.end(), [&](const auto& e) {
                            // DNS names compare without regard to case, while the map's own lookup
                            // is case-sensitive, hence the linear search.
                            return ::strcasecmp(e.first.c_str(), name.c_str()) == 0;
                        });
                    query.known = found != names_.end();
                    query.due = std::chrono::steady_clock::now() +
                                (query.known ? found->second.delay : std::chrono::milliseconds(0));
                    query.ipv4 = query.known ? found->second.ipv4 : "";
                    waiting.push_back(std::move(query));
                }
            }
        }
        // Read after the receive step, so a query without delay is already due and gets its reply
        // in this same round.
        const auto now = std::chrono::steady_clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            // A query that is not due does not hold up later ones: with a 200 ms name asked first
            // and an unknown name next, the unknown one is answered first.
            if (it->due > now) {
                ++it;
                continue;
            }
            std::string name;
            size_t end = 0;
            // Parsed again only for the end offset. The result can be ignored because just packets
            // that passed this same check were queued.
            questionName(it->packet, name, end);
            const std::vector<unsigned char> reply = answer(*it, end);
            ::sendto(socket_, reply.data(), reply.size(), 0,
                     reinterpret_cast<const sockaddr*>(&it->from), sizeof(it->from));
            it = waiting.erase(it);
        }
    }
}

}  // namespace quorvel::testing
