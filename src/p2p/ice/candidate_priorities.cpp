/*
 * Computes the foundation that groups similar candidates and the priorities that order them. Both
 * go through the candidate's base address, so a reflexive candidate is tied to its host while that
 * host lives. Pairs copy these values when they are built, so they have to be in place by then.
 */
#include "p2p/ice/candidate_priorities.h"

#include <map>

#include <openssl/evp.h>

#include "foundation/base/sha1.h"
#include "foundation/log/logger.h"

namespace quorvel::ice {

namespace {

const Logger logger("icesession");

constexpr uint32_t kFirstLocalPreference = 0xFFFF;

// An address of another family adds nothing to the hash.
void hashAddress(Sha1& sha1, const SocketAddress& address) {
    if (address.addressType() == inet::IPv4 || address.addressType() == inet::IPv6) {
        sha1.update(address.addrData(), address.addrDataEnd());
    }
}

}  // namespace

std::string computeFoundation(const Candidate& candidate) {
    Sha1 sha1;
    hashAddress(sha1, candidate.baseAddress());
    if (candidate.stunServer.isValid()) {
        hashAddress(sha1, candidate.stunServer);
    }
    const auto type = static_cast<uint32_t>(candidate.type);
    // Split by shifts, so the hashed bytes do not depend on the machine's byte order.
    const uint8_t typeBytes[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                                  static_cast<uint8_t>(type >> 16),
                                  static_cast<uint8_t>(type >> 24)};
    sha1.update(typeBytes, typeBytes + sizeof(typeBytes));
    sha1.finalize();
    // Base64 turns each 3 bytes, or part of 3, into 4 characters: 20 digest bytes give 28, plus
    // the terminating NUL that EVP_EncodeBlock writes but leaves out of its returned length.
    unsigned char text[4 * ((Sha1::kDigestSize + 2) / 3) + 1];
    const int length =
        EVP_EncodeBlock(text, sha1.digestBegin(), static_cast<int>(sha1.digestSize()));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// Two passes, because a reflexive candidate may stand before its host in the list and needs the
// host's preference already in the map.
void assignPriorities(CandidateList& candidates) {
    std::map<SocketAddress, uint32_t> preferences;
    uint32_t next = kFirstLocalPreference;
    for (const auto& candidate : candidates) {
        // The counter drops only when the address is new, so hosts with an equal address share one
        // preference.
        if (candidate->type == CandidateType::Host &&
            preferences.emplace(candidate->address, next).second) {
            --next;
        }
    }
    for (const auto& candidate : candidates) {
        const auto found = preferences.find(candidate->baseAddress());
        // A candidate whose base is gone looks up its own address, and falls to 0 when no host has
        // it.
        const uint32_t localPreference = found == preferences.end() ? 0 : found->second;
        candidate->priority = candidatePriority(candidate->type, localPreference);
        logf(logger, log::Info, "Assigning candidate priority: %s -> %u",
             candidate->address.addressString(), candidate->priority);
    }
}

}  // namespace quorvel::ice
