/*
 * Starts the openssl and gnutls command-line programs as TLS servers and clients, and hands each
 * one to the caller as an owned ChildProcess. The server functions return only once the port is
 * known and answering, but learn this in different ways: openssl picks its port and prints it,
 * while gnutls-serv is given one and then probed. The client functions return without waiting for
 * a handshake, so a test has to look for its result in the output.
 */
#include "tests/support/tls_peers.h"

#include <regex>
#include <stdexcept>

#include "tests/support/loopback_ports.h"

namespace quorvel::testing {

std::unique_ptr<ChildProcess> TlsPeers::opensslServer(const std::string& cert,
                                                      const std::string& key,
                                                      const std::vector<std::string>& extra,
                                                      int& port) {
    // Port 0 lets the system pick a free port at bind time, so no other process can take it in
    // between.
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                  "-cert",   cert,       "-key",    key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ChildProcess>(argv);
    if (!server->waitForOutput("ACCEPT")) {
        throw std::runtime_error("openssl s_server did not start: " + server->output());
    }
    std::smatch match;
    // The match holds iterators into the searched string, so the output needs a named copy that
    // outlives it.
    const std::string output = server->output();
    if (!std::regex_search(output, match, std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"))) {
        throw std::runtime_error("openssl s_server gave no port: " + output);
    }
    port = std::stoi(match[1]);
    return server;
}

std::unique_ptr<ChildProcess> TlsPeers::gnutlsEchoServer(const std::string& cert,
                                                         const std::string& key, int& port) {
    // The port is chosen before the server binds it: retry if someone took it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort(Transport::Tcp);
        auto server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"gnutls-serv", "--echo", "--port", std::to_string(port),
                                     "--x509certfile", cert, "--x509keyfile", key});
        // An answering port may belong to another process that took it first; this server then
        // cannot bind and exits, which running() shows. Each new attempt picks another port.
        if (waitForPort(Transport::Tcp, port) && server->running()) {
            return server;
        }
    }
    throw std::runtime_error("gnutls-serv did not start");
}

std::unique_ptr<ChildProcess> TlsPeers::opensslClient(int port, const std::string& caFile,
                                                      const std::vector<std::string>& extra) {
    // The connection goes to an address, so the name is given separately: -servername sends it to
    // the server and -verify_hostname checks the certificate against it. Without
    // -verify_return_error, s_client would carry on after a failed verification.
    std::vector<std::string> argv{"openssl",
                                  "s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(port),
                                  "-servername",
                                  "localhost",
                                  "-verify_hostname",
                                  "localhost",
                                  "-verify_return_error",
                                  "-CAfile",
                                  caFile};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv);
}

std::unique_ptr<ChildProcess> TlsPeers::gnutlsClient(int port, const std::string& caFile) {
    // gnutls-cli checks the certificate against the host it is told to connect to, hence the name
    // and not the address.
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "gnutls-cli", "--x509cafile", caFile, "--port", std::to_string(port), "localhost"});
}

}  // namespace quorvel::testing
