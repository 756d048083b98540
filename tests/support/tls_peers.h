#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_pki.h"

namespace quorvel::testing {

// TLS peers on loopback for tests, each a ChildProcess whose output the test can
// search. Check TARVO_REQUIRE_PEER for the program first.
struct TlsPeers {
    // openssl s_server on a port it chose itself; `extra` adds options (for
    // example "-msg" or "-tls1_1"). Returns with the port known and the server
    // accepting, or throws std::runtime_error.
    static std::unique_ptr<ChildProcess> opensslServer(const std::string& cert,
                                                       const std::string& key,
                                                       const std::vector<std::string>& extra,
                                                       int& port);
    // gnutls-serv echoing every record, on a free port.
    static std::unique_ptr<ChildProcess> gnutlsEchoServer(const std::string& cert,
                                                          const std::string& key, int& port);
    // openssl s_client to 127.0.0.1:`port`, verifying against `caFile` for
    // "localhost"; its stdin goes to the server.
    static std::unique_ptr<ChildProcess> opensslClient(int port, const std::string& caFile,
                                                       const std::vector<std::string>& extra);
    // gnutls-cli to localhost:`port`, trusting `caFile`.
    static std::unique_ptr<ChildProcess> gnutlsClient(int port, const std::string& caFile);
};

}  // namespace quorvel::testing
