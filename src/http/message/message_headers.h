#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/base/string_section.h"

namespace quorvel {

// The head of one HTTP/1.1 message (start line and field lines) as the exact bytes
// that go on the wire, in one owned buffer. What the constructors and addField write
// is what is sent; a parsed head keeps the peer's bytes, apart from the closing empty
// line, which is always stored as CR LF right after `length`. Every section returned
// points into the buffer and is valid until the message changes or goes. A message
// is a request exactly when its status is 0. Not thread-safe; a plain value.
class MessageHeaders {
public:
    // One field line (plus its continuation lines) of a field-line text.
    class FieldIterator {
    public:
        // The end iterator.
        FieldIterator() = default;
        // Positioned on the first field of `fieldLines`.
        explicit FieldIterator(StringSection fieldLines);

        StringSection name() const { return name_; }
        // Trimmed; a folded value keeps its raw line breaks.
        StringSection value() const { return value_; }
        // The text after the current field (its continuation lines included).
        StringSection rest() const { return remaining_; }
        FieldIterator& next();
        FieldIterator& operator++() { return next(); }
        const FieldIterator& operator*() const { return *this; }
        bool operator==(const FieldIterator& other) const {
            return remaining_.begin() == other.remaining_.begin();
        }

    private:
        void becomeEnd();

        StringSection remaining_;
        StringSection name_;
        StringSection value_;
    };

    // Invalid.
    MessageHeaders() = default;
    // A request line. Throws std::invalid_argument when a part holds CR or LF.
    MessageHeaders(StringSection method, StringSection target, StringSection version);
    // A status line; stays invalid when it would not fit in 512 bytes. Throws
    // std::invalid_argument when the reason or version holds CR or LF.
    MessageHeaders(uint32_t status, StringSection reason, StringSection version);
    // Parses a received head; malformed input gives the invalid message, never an
    // exception. A CR inside a line is malformed, and so is a request with both
    // Content-Length and Transfer-Encoding or with differing Content-Length fields.
    MessageHeaders(const char* data, uint64_t length, bool isResponse);

    MessageHeaders(const MessageHeaders& other);
    MessageHeaders& operator=(const MessageHeaders& other);
    MessageHeaders(MessageHeaders&& other) noexcept;
    MessageHeaders& operator=(MessageHeaders&& other) noexcept;
    ~MessageHeaders() = default;

    void swap(MessageHeaders& other) noexcept;
    void clear();

    bool isValid() const { return buffer_ != nullptr; }
    const char* data() const { return buffer_.get(); }
    // The bytes to send: start line, fields and the closing empty line.
    uint64_t size() const { return isValid() ? length_ + 2 : 0; }
    uint64_t capacity() const { return capacity_; }

    StringSection method() const { return method_; }
    StringSection target() const { return target_; }
    StringSection version() const { return version_; }
    StringSection reason() const { return reason_; }
    int32_t status() const { return status_; }
    StringSection targetPath() const;
    StringSection targetQuery() const;

    FieldIterator begin() const;
    FieldIterator end() const { return FieldIterator(); }
    std::pair<FieldIterator, FieldIterator> fields() const { return {begin(), end()}; }
    // The first field whose name equals `name` ignoring ASCII case, or end().
    FieldIterator find(const char* name) const;

    // The first Content-Length value, 0 when absent or empty. Throws BadFormatError
    // "Badly formatted number field" for anything but decimal digits.
    uint64_t contentLength() const;
    // For a response, `requestMethod` is the method of the request it answers.
    bool expectsBody(StringSection requestMethod) const;
    bool isConnectionUpgrade() const;

    // Appends "name: value" CR LF. Throws std::logic_error on an invalid message and
    // std::invalid_argument when the name or value holds CR or LF.
    void addField(StringSection name, StringSection value);
    void addNumberField(StringSection name, uint64_t number);
    // Removes the first field `find` finds, with its continuation lines.
    void removeField(const char* name);
    // addField on `other` for every field in order; folded values are unfolded, each
    // line break with the white space after it becoming one space.
    void copyFieldsTo(MessageHeaders& other) const;

private:
    bool parse(bool isResponse);
    bool parseStatusLine(StringSection line);
    bool parseRequestLine(StringSection line);
    bool parseFieldLines();
    bool hasSmugglingFields() const;
    void allocate(uint64_t capacity);
    void grow(uint64_t needed);
    void append(StringSection text);
    void copyFrom(const MessageHeaders& other);
    void rebase(const char* oldBase, const char* newBase);

    std::unique_ptr<char[]> buffer_;
    uint64_t length_ = 0;
    uint64_t capacity_ = 0;
    StringSection method_;
    StringSection version_;
    StringSection target_;
    StringSection reason_;
    int32_t status_ = 0;
    uint64_t headerStart_ = 0;
};

inline bool isSuccessStatus(uint32_t code) {
    return code >= 200 && code <= 299;
}

// X-Forwarded-Host when present, else Host, else empty.
StringSection requestHost(const MessageHeaders& headers);
// The values of every field named `name` (ignoring ASCII case), in order.
std::vector<StringSection> fieldValues(const MessageHeaders& headers, const char* name);
// Searches every Cookie field for the pair named `name` (case-sensitive).
bool findCookieValue(const MessageHeaders& headers, const char* name, StringSection& value);

}  // namespace quorvel
