#include "http/message/message_headers.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "http/message/http_constants.h"
#include "http/message/lexical.h"

namespace quorvel {

namespace {

constexpr uint64_t kSlack = 512;

bool isFoldSpace(char c) {
    return c == ' ' || c == '\t';
}

bool containsLineBreak(StringSection text) {
    return std::memchr(text.begin(), '\r', text.length()) != nullptr ||
           std::memchr(text.begin(), '\n', text.length()) != nullptr;
}

void refuseLineBreaks(StringSection text, const char* what) {
    if (containsLineBreak(text)) {
        throw std::invalid_argument(std::string(what) + " contains a line break");
    }
}

// A CR that does not end a line would let a parsed name or value carry a line break.
bool hasBareCr(const char* begin, const char* end) {
    return std::memchr(begin, '\r', static_cast<size_t>(end - begin)) != nullptr;
}

bool containsColon(const char* begin, const char* end) {
    return std::memchr(begin, ':', static_cast<size_t>(end - begin)) != nullptr;
}

// StringSection::trim, inline: it runs twice for every field a head search passes.
StringSection trimmed(const char* begin, const char* end) {
    while (begin != end && isHttpSpace(*begin)) {
        ++begin;
    }
    while (begin != end && isHttpSpace(end[-1])) {
        --end;
    }
    return StringSection(begin, end);
}

// Where the line starting at `begin` ends (its CR, or its LF) and the length of
// its terminator; nullptr when no LF follows before `end`.
const char* lineLastOf(const char* begin, const char* end, uint64_t& terminator) {
    const auto* lf =
        begin == end
            ? nullptr
            : static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
    if (lf == nullptr) {
        terminator = 0;
        return nullptr;
    }
    if (lf != begin && lf[-1] == '\r') {
        terminator = 2;
        return lf - 1;
    }
    terminator = 1;
    return lf;
}

StringSection sectionOf(const char* text) {
    return StringSection(text, text + std::strlen(text));
}

// Each line break of a folded value, with the white space around it, becomes one space.
std::string unfold(StringSection value) {
    std::string out;
    out.reserve(value.length());
    for (const char* p = value.begin(); p != value.end(); ++p) {
        if (*p != '\r' && *p != '\n') {
            out.push_back(*p);
            continue;
        }
        while (!out.empty() && isFoldSpace(out.back())) {
            out.pop_back();
        }
        while (p + 1 != value.end() && (p[1] == '\r' || p[1] == '\n' || isFoldSpace(p[1]))) {
            ++p;
        }
        out.push_back(' ');
    }
    return out;
}

}  // namespace

MessageHeaders::FieldIterator::FieldIterator(StringSection fieldLines) : remaining_(fieldLines) {
    next();
}

void MessageHeaders::FieldIterator::becomeEnd() {
    remaining_ = name_ = value_ = StringSection();
}

MessageHeaders::FieldIterator& MessageHeaders::FieldIterator::next() {
    uint64_t terminator = 0;
    const char* const textEnd = remaining_.end();
    const char* lineBegin = remaining_.begin();
    const char* lineLast = lineLastOf(lineBegin, textEnd, terminator);
    if (lineLast == nullptr) {
        becomeEnd();
        return *this;
    }
    const void* colon = std::memchr(lineBegin, ':', static_cast<size_t>(lineLast - lineBegin));
    if (colon == nullptr) {
        becomeEnd();
        return *this;
    }
    const char* colonAt = static_cast<const char*>(colon);
    name_ = trimmed(lineBegin, colonAt);
    const char* valueEnd = lineLast;
    const char* position = lineLast + terminator;
    while (position != textEnd && isFoldSpace(*position)) {
        valueEnd = lineLastOf(position, textEnd, terminator);
        if (valueEnd == nullptr) {
            becomeEnd();
            return *this;
        }
        position = valueEnd + terminator;
    }
    value_ = trimmed(colonAt + 1, valueEnd);
    remaining_ = StringSection(position, textEnd);
    return *this;
}

MessageHeaders::MessageHeaders(StringSection method, StringSection target, StringSection version) {
    refuseLineBreaks(method, "Request method");
    refuseLineBreaks(target, "Request target");
    refuseLineBreaks(version, "Protocol version");
    allocate(method.length() + target.length() + version.length() + kSlack);
    append(method);
    append(sectionOf(" "));
    append(target);
    append(sectionOf(" "));
    append(version);
    const char* base = buffer_.get();
    method_ = StringSection(base, base + method.length());
    target_ = StringSection(method_.end() + 1, method_.end() + 1 + target.length());
    version_ = StringSection(target_.end() + 1, target_.end() + 1 + version.length());
    append(sectionOf(kCrLf));
    headerStart_ = length_;
    std::memcpy(buffer_.get() + length_, kCrLf, 2);
}

MessageHeaders::MessageHeaders(uint32_t status, StringSection reason, StringSection version) {
    refuseLineBreaks(reason, "Reason phrase");
    refuseLineBreaks(version, "Protocol version");
    const std::string code = std::to_string(status);
    if (code.size() + version.length() + reason.length() + 6 > kSlack) {
        return;
    }
    allocate(kSlack);
    append(version);
    append(sectionOf(" "));
    append(StringSection(code, 0));
    append(sectionOf(" "));
    append(reason);
    const char* base = buffer_.get();
    version_ = StringSection(base, base + version.length());
    reason_ = StringSection(base + length_ - reason.length(), base + length_);
    append(sectionOf(kCrLf));
    headerStart_ = length_;
    std::memcpy(buffer_.get() + length_, kCrLf, 2);
    status_ = static_cast<int32_t>(status);
}

MessageHeaders::MessageHeaders(const char* data, uint64_t length, bool isResponse) {
    allocate(length + 2);
    if (length > 0) {
        std::memcpy(buffer_.get(), data, length);
    }
    length_ = length;
    if (!parse(isResponse)) {
        clear();
        return;
    }
    std::memcpy(buffer_.get() + length_, kCrLf, 2);
}

MessageHeaders::MessageHeaders(const MessageHeaders& other) {
    copyFrom(other);
}

MessageHeaders& MessageHeaders::operator=(const MessageHeaders& other) {
    if (this != &other) {
        MessageHeaders copy(other);
        swap(copy);
    }
    return *this;
}

MessageHeaders::MessageHeaders(MessageHeaders&& other) noexcept {
    swap(other);
}

MessageHeaders& MessageHeaders::operator=(MessageHeaders&& other) noexcept {
    MessageHeaders moved(std::move(other));
    swap(moved);
    return *this;
}

void MessageHeaders::swap(MessageHeaders& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(length_, other.length_);
    std::swap(capacity_, other.capacity_);
    std::swap(method_, other.method_);
    std::swap(version_, other.version_);
    std::swap(target_, other.target_);
    std::swap(reason_, other.reason_);
    std::swap(status_, other.status_);
    std::swap(headerStart_, other.headerStart_);
}

void MessageHeaders::clear() {
    MessageHeaders empty;
    swap(empty);
}

void MessageHeaders::copyFrom(const MessageHeaders& other) {
    if (!other.isValid()) {
        return;
    }
    allocate(other.capacity_);
    std::memcpy(buffer_.get(), other.buffer_.get(), other.length_ + 2);
    length_ = other.length_;
    method_ = other.method_;
    version_ = other.version_;
    target_ = other.target_;
    reason_ = other.reason_;
    status_ = other.status_;
    headerStart_ = other.headerStart_;
    rebase(other.buffer_.get(), buffer_.get());
}

void MessageHeaders::rebase(const char* oldBase, const char* newBase) {
    for (StringSection* section : {&method_, &version_, &target_, &reason_}) {
        if (section->begin() != nullptr) {
            section->rebase(oldBase, newBase);
        }
    }
}

void MessageHeaders::allocate(uint64_t capacity) {
    buffer_ = std::make_unique_for_overwrite<char[]>(capacity);
    capacity_ = capacity;
    length_ = 0;
}

void MessageHeaders::append(StringSection text) {
    if (!text.empty()) {
        std::memcpy(buffer_.get() + length_, text.begin(), text.length());
    }
    length_ += text.length();
}

bool MessageHeaders::parse(bool isResponse) {
    const StringSection all(buffer_.get(), buffer_.get() + length_);
    uint64_t terminator = 0;
    const int64_t lineEnd = findLineEnd(all, terminator);
    if (lineEnd < 0) {
        return false;
    }
    const StringSection line(all.begin(), all.at(static_cast<uint64_t>(lineEnd)));
    if (hasBareCr(line.begin(), line.end())) {
        return false;
    }
    if (!(isResponse ? parseStatusLine(line) : parseRequestLine(line))) {
        return false;
    }
    headerStart_ = static_cast<uint64_t>(lineEnd) + terminator;
    if (!parseFieldLines()) {
        return false;
    }
    return isResponse || !hasSmugglingFields();
}

bool MessageHeaders::parseStatusLine(StringSection line) {
    version_ = splitAtChar(line, ' ', true);
    if (version_.empty()) {
        return false;
    }
    const StringSection code = splitAtChar(line, ' ', true);
    if (code.length() != 3) {
        return false;
    }
    int32_t status = 0;
    for (const char digit : code.view()) {
        if (digit < '0' || digit > '9') {
            return false;
        }
        status = status * 10 + (digit - '0');
    }
    status_ = status;
    reason_ = line.trimLeft();
    return true;
}

bool MessageHeaders::parseRequestLine(StringSection line) {
    method_ = splitAtChar(line, ' ', true);
    if (method_.empty()) {
        return false;
    }
    target_ = splitAtChar(line, ' ', true);
    if (target_.empty()) {
        return false;
    }
    version_ = line.trimLeft();
    return !version_.empty() && version_.find(' ') == StringSection::npos;
}

bool MessageHeaders::parseFieldLines() {
    const char* const last = buffer_.get() + length_;
    const char* position = buffer_.get() + headerStart_;
    bool firstLine = true;
    while (position != last) {
        uint64_t terminator = 0;
        const StringSection rest(position, last);
        const int64_t lineEnd = findLineEnd(rest, terminator);
        if (lineEnd < 0) {
            return false;
        }
        const char* lineLast = rest.at(static_cast<uint64_t>(lineEnd));
        if (lineLast == position) {
            if (lineLast + terminator != last) {
                return false;
            }
            length_ -= terminator;
            return true;
        }
        if (hasBareCr(position, lineLast) ||
            (!containsColon(position, lineLast) && (firstLine || !isFoldSpace(*position)))) {
            return false;
        }
        firstLine = false;
        position = lineLast + terminator;
    }
    return true;
}

// Two framings of one body let a peer and the next hop disagree on where the next
// request starts.
bool MessageHeaders::hasSmugglingFields() const {
    bool hasTransferEncoding = false;
    bool hasContentLength = false;
    StringSection firstLength;
    for (const auto& field : *this) {
        if (equalsIgnoreCase(field.name(), httpheader::TransferEncoding)) {
            hasTransferEncoding = true;
        } else if (equalsIgnoreCase(field.name(), httpheader::ContentLength)) {
            if (hasContentLength && field.value().view() != firstLength.view()) {
                return true;
            }
            hasContentLength = true;
            firstLength = field.value();
        }
    }
    return hasTransferEncoding && hasContentLength;
}

StringSection MessageHeaders::targetPath() const {
    const uint64_t question = target_.find('?');
    return question == StringSection::npos ? target_ : target_.substr(0, question);
}

StringSection MessageHeaders::targetQuery() const {
    const uint64_t question = target_.find('?');
    return question == StringSection::npos ? StringSection() : target_.substr(question + 1);
}

MessageHeaders::FieldIterator MessageHeaders::begin() const {
    if (!isValid()) {
        return end();
    }
    return FieldIterator(StringSection(buffer_.get() + headerStart_, buffer_.get() + length_));
}

// The walk of FieldIterator that looks at names only: a field is parsed in full
// only once its name matches. Where the iteration would end (a line without a
// colon, a line or a continuation without LF) the search ends too.
MessageHeaders::FieldIterator MessageHeaders::find(const char* name) const {
    if (!isValid()) {
        return end();
    }
    const StringSection wanted = sectionOf(name);
    const char* const last = buffer_.get() + length_;
    const char* position = buffer_.get() + headerStart_;
    while (true) {
        uint64_t terminator = 0;
        const char* lineLast = lineLastOf(position, last, terminator);
        if (lineLast == nullptr) {
            return end();
        }
        const void* colon = std::memchr(position, ':', static_cast<size_t>(lineLast - position));
        if (colon == nullptr) {
            return end();
        }
        if (equalsIgnoreCase(trimmed(position, static_cast<const char*>(colon)), wanted)) {
            return FieldIterator(StringSection(position, last));
        }
        position = lineLast + terminator;
        while (position != last && isFoldSpace(*position)) {
            lineLast = lineLastOf(position, last, terminator);
            if (lineLast == nullptr) {
                return end();
            }
            position = lineLast + terminator;
        }
    }
}

uint64_t MessageHeaders::contentLength() const {
    const auto field = find(httpheader::ContentLength);
    return field == end() ? 0 : field.value().parseNumber(false);
}

bool MessageHeaders::expectsBody(StringSection requestMethod) const {
    if (status_ != 0 &&
        (requestMethod == "HEAD" || status_ < 200 || status_ == 204 || status_ == 304)) {
        return false;
    }
    const auto length = find(httpheader::ContentLength);
    uint64_t value = 0;
    if (length != end() && length.value().tryParseNumber(value, false)) {
        return value != 0;
    }
    if (status_ != 0) {
        return true;
    }
    const auto encoding = find(httpheader::TransferEncoding);
    return encoding != end() && equalsIgnoreCase(encoding.value(), "chunked");
}

bool MessageHeaders::isConnectionUpgrade() const {
    const auto connection = find(httpheader::Connection);
    if (connection == end()) {
        return false;
    }
    StringSection tokens = connection.value();
    while (!tokens.empty()) {
        if (equalsIgnoreCase(splitAtChar(tokens, ',', true), "upgrade")) {
            return true;
        }
    }
    return false;
}

void MessageHeaders::grow(uint64_t needed) {
    if (needed <= capacity_) {
        return;
    }
    const uint64_t steps = (needed - capacity_ + kSlack - 1) / kSlack;
    const uint64_t newCapacity = capacity_ + steps * kSlack;
    auto bigger = std::make_unique_for_overwrite<char[]>(newCapacity);
    std::memcpy(bigger.get(), buffer_.get(), length_ + 2);
    rebase(buffer_.get(), bigger.get());
    buffer_ = std::move(bigger);
    capacity_ = newCapacity;
}

void MessageHeaders::addField(StringSection name, StringSection value) {
    if (!isValid()) {
        throw std::logic_error("Can't add a field to invalid MessageHeaders");
    }
    refuseLineBreaks(name, "Header field name");
    refuseLineBreaks(value, "Header field value");
    grow(length_ + name.length() + value.length() + 6);
    append(name);
    append(sectionOf(": "));
    append(value);
    append(sectionOf(kCrLf));
    std::memcpy(buffer_.get() + length_, kCrLf, 2);
}

void MessageHeaders::addNumberField(StringSection name, uint64_t number) {
    const std::string text = std::to_string(number);
    addField(name, StringSection(text, 0));
}

void MessageHeaders::removeField(const char* name) {
    const StringSection wanted = sectionOf(name);
    const char* lineStart = buffer_.get() + headerStart_;
    for (auto it = begin(); it != end(); lineStart = it.rest().begin(), ++it) {
        if (!equalsIgnoreCase(it.name(), wanted)) {
            continue;
        }
        char* base = buffer_.get();
        const uint64_t from = static_cast<uint64_t>(lineStart - base);
        const uint64_t to = static_cast<uint64_t>(it.rest().begin() - base);
        std::memmove(base + from, base + to, length_ + 2 - to);
        length_ -= to - from;
        return;
    }
}

void MessageHeaders::copyFieldsTo(MessageHeaders& other) const {
    for (const auto& field : *this) {
        if (containsLineBreak(field.value())) {
            const std::string value = unfold(field.value());
            other.addField(field.name(), StringSection(value, 0));
        } else {
            other.addField(field.name(), field.value());
        }
    }
}

StringSection requestHost(const MessageHeaders& headers) {
    auto field = headers.find(httpheader::XForwardedHost);
    if (field == headers.end()) {
        field = headers.find(httpheader::Host);
    }
    return field == headers.end() ? StringSection() : field.value();
}

std::vector<StringSection> fieldValues(const MessageHeaders& headers, const char* name) {
    std::vector<StringSection> values;
    for (const auto& field : headers) {
        if (equalsIgnoreCase(field.name(), name)) {
            values.push_back(field.value());
        }
    }
    return values;
}

bool findCookieValue(const MessageHeaders& headers, const char* name, StringSection& value) {
    for (const auto& field : headers) {
        if (!equalsIgnoreCase(field.name(), httpheader::Cookie)) {
            continue;
        }
        StringSection pairs = field.value();
        while (!pairs.empty()) {
            StringSection pair = splitAtChar(pairs, ';', true);
            const StringSection pairName = splitAtChar(pair, '=', true);
            if (pairName == name) {
                value = pair.trim();
                return true;
            }
        }
    }
    return false;
}

}  // namespace quorvel
