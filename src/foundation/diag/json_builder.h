#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "foundation/diag/rapid_json.h"

namespace quorvel {

// A cursor into one JSON document. The root builder creates the document; the
// builders it hands out for a member or an element share it and find their value
// again from the root on every write, so they stay valid while siblings are added
// and may outlive the root. One thread uses a document at a time.
//
// Member names given as C strings are referenced, not copied: pass literals (or
// text that outlives the document). Values are copied. Every member writer first
// makes the current value an object, every element writer an array, discarding
// what was there. A null name throws JsonError "str != 0".
class JsonBuilder {
public:
    JsonBuilder();

    JsonBuilder& makeObject();
    JsonBuilder& makeArray();
    // Adds a null member and returns a builder on that new member (also when the
    // name exists already: JSON objects here may repeat names).
    JsonBuilder addNewField(const char* name);
    // The same with the name copied into the document.
    JsonBuilder addNewField(const std::string& name);
    // Appends a null element and returns a builder on it.
    JsonBuilder addNewItem();

    JsonBuilder& addField(const char* name, int32_t value);
    JsonBuilder& addField(const char* name, uint64_t value);
    JsonBuilder& addField(const char* name, bool value);
    JsonBuilder& addField(const char* name, const std::string& value);
    // Written as Duration::toString with microseconds.
    JsonBuilder& addField(const char* name, const Duration& value);
    // Throws std::runtime_error "Enum value not mapped" outside 0 to 3.
    JsonBuilder& addField(const char* name, mtype::MediaType value);
    JsonBuilder& addField(const char* name, dir::Direction value);
    JsonBuilder& addField(const char* name, mediastat::MediaStatus value);
    JsonBuilder& addField(const char* name, streamerror::StreamError value);
    // A C string value would silently become a bool; say std::string.
    JsonBuilder& addField(const char* name, const char* value) = delete;

    // The current value (the document's root in a root builder).
    json::Value& get();
    json::Allocator& allocator();
    // The current value as compact JSON text.
    std::string toString();

private:
    struct Document;
    struct Step {
        bool member;
        uint32_t index;
    };

    JsonBuilder(std::shared_ptr<Document> document, std::vector<Step> path);
    JsonBuilder child(bool member, uint32_t index) const;
    JsonBuilder& addMember(const char* name, json::Value value);
    json::Value& object();

    std::shared_ptr<Document> document_;
    std::vector<Step> path_;
};

// Conversions shared by generic writers: the same JSON as addField writes.
json::Value toJsonValue(int32_t value, json::Allocator& allocator);
json::Value toJsonValue(uint64_t value, json::Allocator& allocator);
json::Value toJsonValue(bool value, json::Allocator& allocator);
json::Value toJsonValue(const std::string& value, json::Allocator& allocator);
json::Value toJsonValue(mtype::MediaType value, json::Allocator& allocator);

}  // namespace quorvel
