/*
 * Runs the cloud service as a python3 child process, steers it through the child's input and
 * learns what it saw from the child's output. start() hands the peer out only after the child has
 * printed its listening line. From then on command() writes numbered lines and waits for the
 * matching done line, while requests() picks the REQUEST lines out of the output collected so far.
 * No parsed request is kept here, so requests() and requestsTo() go through the whole output on
 * each call.
 */
#include "tests/support/cloud_service_peer.h"

#include <sstream>
#include <stdexcept>
#include <string_view>

#include <strings.h>

#include "tests/support/loopback_ports.h"
#include "tests/support/peer_process.h"
#include "tests/support/repository.h"
#include "tests/support/test_pki.h"

namespace quorvel::testing {
namespace {

constexpr const char* kRequestMark = "REQUEST\t";

// An empty field between two tabs is kept, but one after the last tab is lost, because
// std::getline finds nothing more to read there. Callers therefore check the number of parts
// before they index.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) {
        parts.push_back(part);
    }
    return parts;
}

CloudServiceRequestSeen parseRequestLine(const std::string& line) {
    const auto parts = splitTabs(line);
    CloudServiceRequestSeen seen;
    seen.method = parts.size() > 1 ? parts[1] : "";
    seen.target = parts.size() > 2 ? parts[2] : "";
    constexpr std::string_view kBodyMark = "BODY ";
    // The body comes as two hex digits per byte after the mark, so "BODY 6869" gives "hi". A
    // single digit left at the end is ignored; std::stoi throws on a pair it cannot read as a
    // number.
    if (parts.size() > 3 && parts[3].rfind(kBodyMark, 0) == 0) {
        for (size_t i = kBodyMark.size(); i + 1 < parts[3].size(); i += 2) {
            seen.body += static_cast<char>(std::stoi(parts[3].substr(i, 2), nullptr, 16));
        }
    }
    for (size_t i = 4; i < parts.size(); ++i) {
        const auto colon = parts[i].find(": ");
        if (colon != std::string::npos) {
            seen.headers.emplace_back(parts[i].substr(0, colon), parts[i].substr(colon + 2));
        }
    }
    return seen;
}

}  // namespace

std::string CloudServiceRequestSeen::header(const std::string& name) const {
    for (const auto& [field, value] : headers) {
        if (strcasecmp(field.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    // An absent field and one with an empty value look the same here; hasHeader() tells them
    // apart.
    return {};
}

bool CloudServiceRequestSeen::hasHeader(const std::string& name) const {
    for (const auto& field : headers) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<CloudServicePeer> CloudServicePeer::start(const std::string& base) {
    if (findProgram("python3").empty()) {
        return nullptr;
    }
    const auto& pki = TestPki::shared();
    std::unique_ptr<CloudServicePeer> peer(new CloudServicePeer());
    peer->port_ = freePort(Transport::Tcp);
    peer->base_ = base;
    const std::string script = (repositoryRoot() / "tests/support/cloud_service.py").string();
    peer->process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "python3", script, "--port", std::to_string(peer->port_), "--cert", pki.localhostCert(),
        "--key", pki.localhostKey(), "--user", kUser, "--password", kPassword, "--base", base});
    if (!peer->process_->waitForOutput("listening " + std::to_string(peer->port_))) {
        throw std::runtime_error("cloud service did not start: " + peer->process_->output());
    }
    return peer;
}

std::string CloudServicePeer::loginUrl() const {
    return "https://" + serviceAuthority() + base_;
}

void CloudServicePeer::command(const std::string& line) {
    const std::string id = std::to_string(++commands_);
    // The newline ends the awaited text, so that "done 1" is not found in "done 12". The number is
    // new for each command, so an earlier command's answer cannot satisfy this wait.
    if (!process_->writeInput(id + " " + line + "\n") ||
        !process_->waitForOutput("done " + id + "\n")) {
        throw std::runtime_error("cloud service did not take command: " + line);
    }
}

std::vector<CloudServiceRequestSeen> CloudServicePeer::requests() const {
    std::vector<CloudServiceRequestSeen> seen;
    std::istringstream in(process_->output());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(kRequestMark, 0) == 0) {
            seen.push_back(parseRequestLine(line));
        }
    }
    return seen;
}

std::vector<CloudServiceRequestSeen> CloudServicePeer::requestsTo(const std::string& prefix) const {
    std::vector<CloudServiceRequestSeen> matching;
    // requests() returns a fresh vector, so its elements can be moved from without changing what a
    // later call returns.
    for (auto& request : requests()) {
        if (request.target.rfind(prefix, 0) == 0) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

}  // namespace quorvel::testing
