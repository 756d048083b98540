#pragma once

// Include RapidJSON through this header only: its checks throw JsonError with the
// text of the failed expression instead of aborting, and its memory pools report
// exhaustion as std::bad_alloc.
#include <cstdlib>
#include <new>

#include "foundation/diag/json_error.h"

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x)                 \
    do {                                    \
        if (!(x))                           \
            throw ::quorvel::JsonError(#x); \
    } while (false)
#endif

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvel::json {

// The C heap, failing with std::bad_alloc rather than a null pointer.
class ThrowingCrtAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size) { return size == 0 ? nullptr : checked(std::malloc(size)); }
    void* Realloc(void* original, size_t, size_t newSize) {
        if (newSize == 0) {
            std::free(original);
            return nullptr;
        }
        return checked(std::realloc(original, newSize));
    }
    static void Free(void* p) { std::free(p); }

private:
    static void* checked(void* p) {
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return p;
    }
};

using Allocator = rapidjson::MemoryPoolAllocator<ThrowingCrtAllocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, ThrowingCrtAllocator>;

}  // namespace quorvel::json
