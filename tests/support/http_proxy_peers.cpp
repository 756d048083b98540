// Starts one real web server for the managed HTTP proxy tests, which cannot use the
// C++ fixtures directly: nginx with Basic authentication, or apache2 with Digest.
// Prints what the test needs as "key value" lines, then "ready"; the server and
// its files go when stdin closes (also when the test process dies). Prints
// "missing <program>" and exits 0 when the server is not installed.
//   http_proxy_peers nginx <file bytes>
//   http_proxy_peers apache <user> <realm> <password>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "foundation/base/hex.h"
#include "foundation/base/md5.h"
#include "tests/support/digest_http_peers.h"
#include "tests/support/nginx_peer.h"

namespace {

std::string md5Hex(const std::string& text) {
    quorvel::Md5 md5;
    md5.update(text.data(), text.data() + text.size());
    md5.finalize();
    return quorvel::toHex(md5.digestBegin(), md5.digestEnd());
}

void waitForStdinToClose() {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int runNginx(uint64_t fileBytes) {
    auto peer = quorvel::testing::NginxPeer::start(fileBytes);
    if (!peer) {
        std::cout << "missing nginx" << std::endl;
        return 0;
    }
    std::cout << "authority " << peer->authority() << "\nfile-md5 " << md5Hex(peer->fileText())
              << "\n";
    waitForStdinToClose();
    return 0;
}

int runApache(const quorvel::testing::DigestHttpPeer::Account& account) {
    auto peer = quorvel::testing::DigestHttpPeer::startApache(account);
    if (!peer) {
        std::cout << "missing apache2" << std::endl;
        return 0;
    }
    std::cout << "url " << peer->protectedUrl() << "\n";
    waitForStdinToClose();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string kind = argc > 1 ? argv[1] : "";
        if (kind == "nginx" && argc == 3) {
            return runNginx(std::stoull(argv[2]));
        }
        if (kind == "apache" && argc == 5) {
            return runApache({argv[2], argv[3], argv[4]});
        }
        std::cerr << "usage: http_proxy_peers nginx <file bytes> | apache <user> <realm> "
                     "<password>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cout << "failed " << error.what() << std::endl;
        return 1;
    }
}
