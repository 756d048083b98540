#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/string_section.h"
#include "foundation/net/socket_address.h"
#include "p2p/ice/candidate.h"
#include "p2p/ice/net_session.h"

namespace quorvel::ice {

// The text the two ends of a peer-to-peer attempt exchange through the signalling
// service: "candidate=", "userfrag=", "password=" and "obfuscate=" lines, each
// ended by a line feed. Parsing and logging happen on the caller's thread.
struct SessionDescription {
    std::vector<std::shared_ptr<Candidate>> candidates;
    std::string ufrag;
    std::string password;
    // Only types other than none, in the order they appear.
    std::vector<int> obfuscationTypes;
};

// Host names of ".local" candidates and the addresses they stand for.
using NameTable = std::map<std::string, SocketAddress>;

// A remote user fragment longer than this leaves no room for ours in a check's
// USERNAME (RFC 8445 allows at most 256 characters).
constexpr size_t kMaxRemoteUfragLength = 256;
// The longest password a check's MESSAGE-INTEGRITY key may be made from.
constexpr size_t kMaxRemotePasswordLength = NetSession::kMaxPasswordLength;

std::string writeSessionDescription(const std::vector<std::shared_ptr<Candidate>>& candidates,
                                    const std::string& ufrag, const std::string& password,
                                    const std::vector<int>& obfuscationTypes);

// Resets `description`, then reads it line by line; false at the first rejected
// line (what was read before it stays, and must not be used). A description
// without a user fragment or password, or with one a check cannot carry, throws
// BadFormatError; so do badly formatted numbers and candidate types. An address
// that is not numeric text throws std::invalid_argument.
bool parseSessionDescription(StringSection text, SessionDescription& description,
                             const NameTable& names);
// One line, already cut; an empty line is accepted.
bool parseSessionLine(StringSection line, SessionDescription& description, const NameTable& names);
// The value after "candidate="; empty when the line is rejected.
std::shared_ptr<Candidate> parseCandidateLine(StringSection value, const NameTable& names);

// "none" for 0, "pad32" for 1, any other type as its number.
std::string obfuscationTypeText(int type);
// Either name in any letter case; false for any other text.
bool parseObfuscationType(StringSection text, int& type);

}  // namespace quorvel::ice
