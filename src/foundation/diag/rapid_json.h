#pragma once

// Include RapidJSON through this header only: its checks throw JsonError with the
// text of the failed expression instead of aborting, and its memory pools report
// exhaustion as std::bad_alloc.
#include "foundation/diag/json_error.h"

#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x)                 \
    do {                                    \
        if (!(x))                           \
            throw ::quorvel::JsonError(#x); \
    } while (false)
#endif

#include "foundation/diag/rapid_json_stack.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace quorvel::json {

using Allocator = rapidjson::MemoryPoolAllocator<ThrowingCrtAllocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, ThrowingCrtAllocator>;
// Text output whose buffer and nesting stack are the checked stack above.
using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ThrowingCrtAllocator>;
template <typename Output>
using Writer = rapidjson::Writer<Output, rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingCrtAllocator>;

}  // namespace quorvel::json
