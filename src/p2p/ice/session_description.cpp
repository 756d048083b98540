/*
 * Writes ICE candidates and credentials as text lines and reads such text back into a
 * SessionDescription. On reading, parseSessionDescription cuts the text into lines,
 * parseSessionLine splits each at its first '=' and chooses by key, and parseCandidateLine builds
 * a candidate from eight fields separated by spaces. A rejected line ends the reading with false,
 * while malformed numbers, unknown candidate types and unusable credentials throw. The credentials
 * are checked after the last line, so the lines may come in any order.
 */
#include "p2p/ice/session_description.h"

#include <array>
#include <cctype>
#include <sstream>

#include "foundation/base/bad_format_error.h"
#include "foundation/base/number_field.h"
#include "foundation/log/logger.h"
#include "p2p/stun/data_obfuscator.h"

namespace quorvel::ice {
namespace {

const Logger logger("iceformat");

constexpr size_t kCandidateFields = 8;
constexpr uint32_t kMaxPort = 65535;
constexpr std::string_view kLocalSuffix = ".local";

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, and a plain char above 127 can
        // be negative, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

StringSection trimmed(StringSection text) {
    return text.trim();
}

// The candidate's fields in turn, each ending at the next space; runs of spaces
// are one separator, missing fields are empty and a ninth field is ignored.
std::array<StringSection, kCandidateFields> candidateFields(StringSection value) {
    std::array<StringSection, kCandidateFields> fields;
    const char* position = value.begin();
    for (auto& field : fields) {
        while (position != value.end() && *position == ' ') {
            ++position;
        }
        const char* start = position;
        while (position != value.end() && *position != ' ') {
            ++position;
        }
        field = trimmed(StringSection(start, position));
    }
    return fields;
}

// The number field takes values up to 4294967295, so the port range is checked here: 65535 passes,
// 65536 throws with the message of a malformed number. What is returned fits the int the caller
// casts it to.
uint32_t parsePort(StringSection text) {
    const uint32_t port = parseNumberField(text, false);
    if (port > kMaxPort) {
        throw BadFormatError("Badly formatted number field");
    }
    return port;
}

CandidateType parseCandidateType(StringSection text) {
    static constexpr std::array<std::pair<std::string_view, CandidateType>, 4> kTypes = {{
        {"host", CandidateType::Host},
        {"srflx", CandidateType::ServerReflexive},
        {"prflx", CandidateType::PeerReflexive},
        {"relay", CandidateType::Relayed},
    }};
    for (const auto& [name, type] : kTypes) {
        if (text == name) {
            return type;
        }
    }
    throw BadFormatError("Invalid candidate type");
}

// Empty when the name is not in the table.
SocketAddress candidateAddress(StringSection text, int port, const NameTable& names) {
    const std::string address = text.str();
    // Suffix and table lookup are both case sensitive: "cam.LOCAL" is not looked up but goes on as
    // numeric text.
    if (address.ends_with(kLocalSuffix)) {
        const auto found = names.find(address);
        if (found == names.end()) {
            logf(logger, log::Notice, "No address for name %s, ignoring candidate", address);
            return {};
        }
        return SocketAddress(found->second, port);
    }
    const auto family = address.find(':') != std::string::npos ? inet::IPv6 : inet::IPv4;
    return SocketAddress(family, address, port);
}

void addObfuscationTypes(StringSection value, SessionDescription& description) {
    uint64_t start = 0;
    // The last piece has no comma after it, so the value's size stands in for one and start then
    // moves to size + 1, which ends the loop. For "none,pad32" (10 characters) start goes 0, 5,
    // 11.
    while (start <= value.size()) {
        uint64_t comma = value.find(',', start);
        if (comma == StringSection::npos) {
            comma = value.size();
        }
        int type = obfuscation::kNone;
        if (parseObfuscationType(trimmed(value.substr(start, comma - start)), type) &&
            type != obfuscation::kNone) {
            // Types add up over several lines and duplicates stay: "pad32" on two lines leaves two
            // entries. Unknown names are skipped without failing the line.
            description.obfuscationTypes.push_back(type);
        }
        start = comma + 1;
    }
}

// A check carries the remote user fragment in its USERNAME and keys its
// MESSAGE-INTEGRITY with the remote password, so both must be there and fit.
void checkCredentials(const SessionDescription& description) {
    if (description.ufrag.empty() || description.password.empty()) {
        logf(logger, log::Notice, "ICE session description lacks its user frag or password");
        throw BadFormatError("ICE session description lacks its credentials");
    }
    if (description.ufrag.size() > kMaxRemoteUfragLength ||
        description.password.size() > kMaxRemotePasswordLength) {
        // Only the lengths are logged here, which keeps the password itself out of this message.
        logf(logger, log::Notice, "ICE session credentials too long: %u and %u characters",
             description.ufrag.size(), description.password.size());
        throw BadFormatError("ICE session credentials too long");
    }
}

}  // namespace

std::string obfuscationTypeText(int type) {
    if (type == obfuscation::kNone) {
        return "none";
    }
    if (type == obfuscation::kPad32) {
        return "pad32";
    }
    return std::to_string(type);
}

// `type` is written only when the name is known; otherwise the caller's value stays.
bool parseObfuscationType(StringSection text, int& type) {
    if (equalsIgnoringCase(text.view(), "none")) {
        type = obfuscation::kNone;
        return true;
    }
    if (equalsIgnoringCase(text.view(), "pad32")) {
        type = obfuscation::kPad32;
        return true;
    }
    return false;
}

std::string writeSessionDescription(const std::vector<std::shared_ptr<Candidate>>& candidates,
                                    const std::string& ufrag, const std::string& password,
                                    const std::vector<int>& obfuscationTypes) {
    std::ostringstream out;
    for (const auto& candidate : candidates) {
        // Component 1 and UDP are fixed because parseCandidateLine accepts no others.
        out << "candidate=" << candidate->foundation << " 1 UDP " << candidate->priority << ' '
            << candidate->address.addressString() << ' ' << candidate->address.port() << " typ "
            << candidateTypeText(candidate->type) << '\n';
    }
    out << "userfrag=" << ufrag << '\n';
    out << "password=" << password << '\n';
    if (!obfuscationTypes.empty()) {
        out << "obfuscate=";
        const char* separator = "";
        for (const int type : obfuscationTypes) {
            if (type != obfuscation::kNone) {
                out << separator << obfuscationTypeText(type);
                separator = ",";
            }
        }
        out << '\n';
    }
    return out.str();
}

std::shared_ptr<Candidate> parseCandidateLine(StringSection value, const NameTable& names) {
    const auto fields = candidateFields(value);
    const auto& [foundation, component, transport, priority, address, port, keyword, type] = fields;
    // Fields fill from the left, so a line with fewer than eight of them shows up as an empty
    // type.
    if (type.empty()) {
        logf(logger, log::Notice, "Candidate type string is empty: '%s'", value.view());
        return nullptr;
    }
    if (component != "1" || !equalsIgnoringCase(transport.view(), "udp") || keyword != "typ") {
        logf(logger, log::Notice, "Invalid candidate line: '%s'", value.view());
        return nullptr;
    }
    // From here on bad fields throw instead of returning null. The numbers and the type are read
    // before the address, so a bad port throws even if the ".local" name is unknown too.
    const uint32_t priorityValue = parseNumberField(priority, false);
    const int portValue = static_cast<int>(parsePort(port));
    const CandidateType candidateType = parseCandidateType(type);
    SocketAddress socketAddress = candidateAddress(address, portValue, names);
    if (!socketAddress.isValid()) {
        return nullptr;
    }
    auto candidate = std::make_shared<Candidate>(candidateType, socketAddress);
    candidate->priority = priorityValue;
    candidate->foundation = foundation.str();
    return candidate;
}

bool parseSessionLine(StringSection line, SessionDescription& description, const NameTable& names) {
    if (line.empty()) {
        return true;
    }
    // The first '=' splits the line, so a value may hold more of them, as a foundation such as
    // "b+/=" does.
    const uint64_t equals = line.find('=');
    if (equals == StringSection::npos) {
        logf(logger, log::Notice, "ICE session line has no '=' char: '%s'", line.view());
        return false;
    }
    const StringSection key = trimmed(line.substr(0, equals));
    const StringSection value = trimmed(line.substr(equals + 1));
    if (key == "candidate") {
        auto candidate = parseCandidateLine(value, names);
        if (!candidate) {
            return false;
        }
        description.candidates.push_back(std::move(candidate));
    } else if (key == "userfrag") {
        if (value.empty()) {
            logf(logger, log::Notice, "Empty user frag line");
            return false;
        }
        description.ufrag = value.str();
    } else if (key == "password") {
        if (value.empty()) {
            logf(logger, log::Notice, "Empty password line");
            return false;
        }
        description.password = value.str();
    } else if (key == "obfuscate") {
        addObfuscationTypes(value, description);
    }
    // Unknown keys also end up here and count as accepted, so "future=anything" does not fail the
    // description.
    return true;
}

bool parseSessionDescription(StringSection text, SessionDescription& description,
                             const NameTable& names) {
    description = SessionDescription{};
    const char* position = text.begin();
    while (position != text.end()) {
        // Skipping white space also steps over the line feed the previous line stopped at; without
        // it the loop below would stop at once and the outer loop would not advance. At the end of
        // the text this leaves an empty line, which parseSessionLine accepts.
        while (position != text.end() && isWhiteSpace(*position)) {
            ++position;
        }
        const char* start = position;
        while (position != text.end() && *position != '\n') {
            ++position;
        }
        if (!parseSessionLine(trimmed(StringSection(start, position)), description, names)) {
            return false;
        }
    }
    // Text without a single line gets here as well and throws for its missing credentials.
    checkCredentials(description);
    return true;
}

}  // namespace quorvel::ice
