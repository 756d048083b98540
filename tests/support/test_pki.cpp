/*
 * Builds a throwaway set of keys and certificates by running the openssl program once per step,
 * each step reading files that earlier ones left in a single temporary directory. The constructor
 * makes the CAs before the leaves, because signing a leaf needs ca.pem and ca.key. Both leaves are
 * signed by that first CA; the second CA signs nothing but itself. A non-zero exit code becomes an
 * exception that carries openssl's output, so construction finishes only if each command
 * succeeded.
 */
#include "tests/support/test_pki.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/run_process.h"

namespace quorvel::testing {
namespace {

// Runs of whitespace count as one separator, and an empty text gives no words. Quotes have no
// meaning here, so an argument that contains a space cannot be passed this way.
std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::string opensslPath() {
    const std::string path = findProgram("openssl");
    if (path.empty()) {
        throw std::runtime_error("openssl is not installed (run tools/install-deps.sh)");
    }
    return path;
}

}  // namespace

TestPki::TestPki() {
    makeCa("ca", "/CN=Tarvo Test CA");
    makeCa("other-ca", "/CN=Tarvo Unrelated CA");
    // The certificate names both the host and the address, so a client can check it against
    // either.
    makeLeaf("localhost", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
    makeLeaf("other", std::string("/CN=") + kOtherName, std::string("DNS:") + kOtherName);
}

const TestPki& TestPki::shared() {
    // A function-local static is initialized once even when threads race for it. If the
    // constructor throws, the next call tries again.
    static const TestPki made;
    return made;
}

// Arguments are split at spaces; paths under the temporary directory have none.
void TestPki::run(const std::string& what, const std::string& arguments) {
    std::vector<std::string> argv{opensslPath()};
    for (auto& word : split(arguments)) {
        argv.push_back(word);
    }
    const ProcessResult result = runProcess(argv, std::chrono::seconds(30));
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl failed to " + what + ": " + result.output);
    }
}

void TestPki::makeCa(const std::string& name, const std::string& subject) {
    const std::string key = dir_.file(name + ".key");
    const std::string cert = dir_.file(name + ".pem");
    run("make a CA key", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key);
    // The subject has spaces: pass it as one argument.
    const ProcessResult result =
        runProcess({opensslPath(), "req", "-x509", "-new", "-key", key, "-sha256", "-days", "1",
                    "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign", "-out", cert},
                   std::chrono::seconds(30));
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl failed to make a CA: " + result.output);
    }
}

void TestPki::makeLeaf(const std::string& name, const std::string& subject,
                       const std::string& san) {
    const std::string key = dir_.file(name + ".key");
    const std::string csr = dir_.file(name + ".csr");
    const std::string ext = dir_.file(name + ".ext");
    run("make a key", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key);
    // run() splits at spaces, so the subject must have none: "/CN=localhost" stays whole, while
    // "/CN=Tarvo Test CA" would arrive as three arguments.
    run("make a request", "req -new -key " + key + " -subj " + subject + " -out " + csr);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it below.
    std::ofstream(ext) << "basicConstraints=CA:FALSE\n"
                       << "keyUsage=critical,digitalSignature\n"
                       << "extendedKeyUsage=serverAuth\n"
                       << "subjectAltName=" << san << "\n";
    run("sign a certificate", "x509 -req -in " + csr + " -CA " + caCert() + " -CAkey " +
                                  dir_.file("ca.key") +
                                  " -CAcreateserial -days 1 -sha256 -extfile " + ext + " -out " +
                                  dir_.file(name + ".pem"));
}

}  // namespace quorvel::testing
