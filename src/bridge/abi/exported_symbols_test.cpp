#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace quorvel {
namespace {

std::set<std::string> declaredFunctions() {
    std::ifstream header(TARVO_ABI_HEADER);
    std::stringstream text;
    text << header.rdbuf();
    std::set<std::string> names;
    const std::regex declaration(R"(TARVO_API[^;(]*\b(tarvo_[a-z0-9_]+)\s*\()");
    const std::string all = text.str();
    for (std::sregex_iterator it(all.begin(), all.end(), declaration), end; it != end; ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

std::set<std::string> exportedSymbols() {
    auto listing = testing::runProcess(
        {"/usr/bin/nm", "-D", "--defined-only", "--format=posix", TARVO_LIBRARY_FILE});
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    std::set<std::string> names;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string type;
        fields >> name >> type;
        // Symbol versions from the version script's node carry no name of their own.
        if (!name.empty() && type != "A") {
            names.insert(name);
        }
    }
    return names;
}

}  // namespace

TEST(ExportedSymbols, TheLibraryExportsExactlyTheDeclaredCFunctions) {
    const auto declared = declaredFunctions();
    ASSERT_GT(declared.size(), 10u) << "the header's declarations were not found";
    const auto exported = exportedSymbols();
    for (const auto& name : exported) {
        EXPECT_TRUE(declared.count(name) == 1) << "exported but not declared: " << name;
    }
    for (const auto& name : declared) {
        EXPECT_TRUE(exported.count(name) == 1) << "declared but not exported: " << name;
    }
}

}  // namespace quorvel
