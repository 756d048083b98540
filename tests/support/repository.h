#pragma once

#include <filesystem>

namespace quorvel::testing {

// The top of the checkout the tests were built from, where the peers' scripts and
// npm packages live (tools/node, tools/peers).
inline std::filesystem::path repositoryRoot() {
    return TARVO_SOURCE_DIR;
}

}  // namespace quorvel::testing
