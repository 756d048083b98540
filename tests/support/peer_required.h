#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

// A test whose real peer is missing fails under CI=true and skips loudly otherwise.
#define TARVO_REQUIRE_AVAILABLE(available, what)                                                \
    do {                                                                                        \
        if (!(available)) {                                                                     \
            const char* ci = std::getenv("CI");                                                 \
            if (ci != nullptr && std::strcmp(ci, "true") == 0) {                                \
                FAIL() << "peer missing: " << (what);                                           \
            }                                                                                   \
            GTEST_SKIP() << "*** PEER MISSING: " << (what) << " is not installed; skipped ***"; \
        }                                                                                       \
    } while (false)
