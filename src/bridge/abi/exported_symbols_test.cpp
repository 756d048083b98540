/*
 * Compares two sets of names for each library under test: the functions its headers declare, found
 * by a regular expression over the header text, and the symbols nm lists from the library file.
 * The test walks each set and looks its names up in the other, so a missing name and a surplus one
 * are both reported by name. The library and header paths come from macros set outside the code.
 */
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace quorvel {
namespace {

std::set<std::string> declaredFunctions(const std::vector<std::string>& headers) {
    std::set<std::string> names;
    // No semicolon or opening parenthesis may stand between TARVO_API and the name, so a match
    // cannot run on into the next declaration. Line breaks may, so a declaration can be split over
    // lines.
    const std::regex declaration(R"(TARVO_API[^;(]*\b(tarvo_[a-z0-9_]+)\s*\()");
    for (const auto& path : headers) {
        std::ifstream header(path);
        std::stringstream text;
        text << header.rdbuf();
        // The regex iterators point into this string, so it needs a name and must outlive the
        // loop.
        const std::string all = text.str();
        for (std::sregex_iterator it(all.begin(), all.end(), declaration), end; it != end; ++it) {
            names.insert((*it)[1]);
        }
    }
    return names;
}

std::set<std::string> exportedSymbols(const std::string& library) {
    // The posix format puts the name first and the type second on a line, which the parsing below
    // relies on.
    auto listing =
        testing::runProcess({"/usr/bin/nm", "-D", "--defined-only", "--format=posix", library});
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

struct Library {
    const char* file;
    std::vector<std::string> headers;
    bool testControls;
};

// The shipped library carries the API alone; the testing one the API and the test
// controls, which must never leak into the shipped one.
TEST(ExportedSymbols, EachLibraryExportsExactlyItsHeadersCFunctions) {
    const std::vector<Library> libraries = {
        {TARVO_LIBRARY_FILE, {TARVO_ABI_HEADER}, false},
        {TARVO_TESTING_LIBRARY_FILE, {TARVO_ABI_HEADER, TARVO_TESTING_ABI_HEADER}, true},
    };
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.file);
        const auto declared = declaredFunctions(library.headers);
        // A header that cannot be opened yields no names at all, so this stops the test before it
        // compares against an empty set.
        ASSERT_GT(declared.size(), 10u) << "the header's declarations were not found";
        const auto exported = exportedSymbols(library.file);
        for (const auto& name : exported) {
            EXPECT_TRUE(declared.count(name) == 1) << "exported but not declared: " << name;
        }
        for (const auto& name : declared) {
            EXPECT_TRUE(exported.count(name) == 1) << "declared but not exported: " << name;
        }
        const bool anyTestControl = std::any_of(
            exported.begin(), exported.end(),
            [](const std::string& name) { return name.rfind("tarvo_testing_", 0) == 0; });
        EXPECT_EQ(anyTestControl, library.testControls);
    }
}

}  // namespace quorvel
