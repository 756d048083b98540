/*
 * Creates a uniquely named directory and deletes it with its owner, using /tmp when TMPDIR is
 * unset.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorvel::testing {

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tarvo-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so afterwards `pattern` holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error-code overload reports failures without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvel::testing
