/*
 * Builds a rapidjson document through cursors that store a path of indexes instead of a pointer.
 * get walks that path from the root and throws JsonError if a step no longer fits the value it
 * meets. The addField overloads turn their argument into a JSON value or text and append it
 * through addMember, while addNewField and addNewItem append a null and return a child whose path
 * ends at it. Cursors share the document by shared_ptr, so the last one alive frees it.
 */
#include "foundation/diag/json_builder.h"

namespace quorvel {

struct JsonBuilder::Document {
    // Declared before root so that it is destroyed after it: copied strings and member arrays
    // under root live in its memory.
    json::Allocator allocator;
    json::Value root;
};

namespace {

rapidjson::GenericStringRef<char> nameRef(const char* name) {
    if (name == nullptr) {
        throw JsonError("str != 0");
    }
    return rapidjson::StringRef(name);
}

}  // namespace

json::Value toJsonValue(int32_t value, json::Allocator&) {
    return json::Value(value);
}

json::Value toJsonValue(uint64_t value, json::Allocator&) {
    return json::Value(value);
}

json::Value toJsonValue(bool value, json::Allocator&) {
    return json::Value(value);
}

json::Value toJsonValue(const std::string& value, json::Allocator& allocator) {
    // Passing the size keeps zero bytes inside the text, and passing the allocator makes rapidjson
    // copy it.
    return json::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
}

json::Value toJsonValue(mtype::MediaType value, json::Allocator&) {
    // StringRef only points at the name, so that text must outlive the document.
    return json::Value(rapidjson::StringRef(mtype::diagnosticsName(value)));
}

JsonBuilder::JsonBuilder() : document_(std::make_shared<Document>()) {}

JsonBuilder::JsonBuilder(std::shared_ptr<Document> document, std::vector<Step> path)
    : document_(std::move(document)), path_(std::move(path)) {}

// The path {member 1}, {element 0} leads to the first element of the root's second member. Use the
// reference at once: adding a sibling can move the array that holds the value.
json::Value& JsonBuilder::get() {
    json::Value* value = &document_->root;
    for (const Step& step : path_) {
        if (step.member) {
            if (!value->IsObject()) {
                throw JsonError("IsObject()");
            }
            // Members are found by index because names may repeat. The check catches a path whose
            // member went away when a parent was reshaped.
            if (step.index >= value->MemberCount()) {
                throw JsonError("index < data_.o.size");
            }
            value = &(value->MemberBegin() + step.index)->value;
        } else {
            if (!value->IsArray()) {
                throw JsonError("IsArray()");
            }
            if (step.index >= value->Size()) {
                throw JsonError("index < data_.a.size");
            }
            value = &(*value)[step.index];
        }
    }
    return *value;
}

json::Allocator& JsonBuilder::allocator() {
    return document_->allocator;
}

// The child gets its own copy of the path with one more step, so later use of the parent's cursor
// does not affect it.
JsonBuilder JsonBuilder::child(bool member, uint32_t index) const {
    std::vector<Step> path = path_;
    path.push_back({member, index});
    return JsonBuilder(document_, std::move(path));
}

JsonBuilder& JsonBuilder::makeObject() {
    // An existing object is left alone, so repeated writes add to it; any other value is replaced
    // and its content lost.
    if (json::Value& value = get(); !value.IsObject()) {
        value.SetObject();
    }
    return *this;
}

JsonBuilder& JsonBuilder::makeArray() {
    if (json::Value& value = get(); !value.IsArray()) {
        value.SetArray();
    }
    return *this;
}

json::Value& JsonBuilder::object() {
    makeObject();
    return get();
}

JsonBuilder& JsonBuilder::addMember(const char* name, json::Value value) {
    // Checked before object() so that a null name throws while the current value still has its old
    // type and content.
    const auto key = nameRef(name);
    object().AddMember(json::Value(key), value, allocator());
    return *this;
}

JsonBuilder JsonBuilder::addNewField(const char* name) {
    addMember(name, json::Value());
    // AddMember appends at the end, so the last index is the new member even when the name was
    // there already.
    return child(true, get().MemberCount() - 1);
}

JsonBuilder JsonBuilder::addNewField(const std::string& name) {
    json::Value key = toJsonValue(name, allocator());
    object().AddMember(key, json::Value(), allocator());
    return child(true, get().MemberCount() - 1);
}

JsonBuilder JsonBuilder::addNewItem() {
    makeArray();
    // The reference survives PushBack, which may move the elements but not the array value itself.
    json::Value& array = get();
    array.PushBack(json::Value(), allocator());
    return child(false, array.Size() - 1);
}

JsonBuilder& JsonBuilder::addField(const char* name, int32_t value) {
    return addMember(name, toJsonValue(value, allocator()));
}

JsonBuilder& JsonBuilder::addField(const char* name, uint64_t value) {
    return addMember(name, toJsonValue(value, allocator()));
}

JsonBuilder& JsonBuilder::addField(const char* name, bool value) {
    return addMember(name, toJsonValue(value, allocator()));
}

JsonBuilder& JsonBuilder::addField(const char* name, const std::string& value) {
    return addMember(name, toJsonValue(value, allocator()));
}

JsonBuilder& JsonBuilder::addField(const char* name, const Duration& value) {
    return addField(name, value.toString(timefmt::Microseconds));
}

JsonBuilder& JsonBuilder::addField(const char* name, mtype::MediaType value) {
    // The conversion runs before addMember is entered, so an unmapped value throws with the
    // document unchanged.
    return addMember(name, toJsonValue(value, allocator()));
}

JsonBuilder& JsonBuilder::addField(const char* name, dir::Direction value) {
    return addField(name, toText(value));
}

JsonBuilder& JsonBuilder::addField(const char* name, mediastat::MediaStatus value) {
    return addField(name, toText(value));
}

JsonBuilder& JsonBuilder::addField(const char* name, streamerror::StreamError value) {
    return addField(name, toText(value));
}

std::string JsonBuilder::toString() {
    json::StringBuffer text;
    // Writes from the current value down, so a child yields its own part and not the whole
    // document.
    json::Writer<json::StringBuffer> writer(text);
    get().Accept(writer);
    return std::string(text.GetString(), text.GetSize());
}

}  // namespace quorvel
