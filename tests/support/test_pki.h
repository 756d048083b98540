#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace quorvel::testing {

// Certificates for TLS tests, made with the openssl command line into a temporary
// directory: a test CA, a server certificate for "localhost" and 127.0.0.1, one for
// another name signed by the same CA, and an unrelated second CA. EC P-256 keys,
// valid for a day. Throws std::runtime_error when openssl is missing or fails.
class TestPki {
public:
    TestPki();
    // One set for the whole test program, made on first use.
    static const TestPki& shared();

    const std::string& directory() const { return dir_.path(); }
    std::string caCert() const { return dir_.file("ca.pem"); }
    std::string localhostCert() const { return dir_.file("localhost.pem"); }
    std::string localhostKey() const { return dir_.file("localhost.key"); }
    std::string otherNameCert() const { return dir_.file("other.pem"); }
    std::string otherNameKey() const { return dir_.file("other.key"); }
    std::string otherCaCert() const { return dir_.file("other-ca.pem"); }
    // The name in otherNameCert.
    static constexpr const char* kOtherName = "other.invalid";

private:
    void run(const std::string& what, const std::string& arguments);
    void makeCa(const std::string& name, const std::string& subject);
    void makeLeaf(const std::string& name, const std::string& subject, const std::string& san);

    TempDir dir_;
};

}  // namespace quorvel::testing
