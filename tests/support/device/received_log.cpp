/*
 * Records received objects and faults and lets other threads wait for them. add and addFault
 * append under mutex_ and wake the waiters; the queries return copies, so callers hold no
 * reference into the log. Each wait tests its condition over the whole record, first at once and
 * then after each wake, so something that arrived earlier counts too. The record is bounded: past
 * kMaxObjects, objects are only counted, and the waits that look at an object's contents never see
 * them.
 */
#include "tests/support/device/received_log.h"

#include <algorithm>

namespace quorvel::testing::device {

std::string ReceivedObject::tag() const {
    return tagOf(bytes);
}

void ReceivedLog::add(int connection, Bytes object) {
    {
        std::lock_guard lock(mutex_);
        if (objects_.size() >= kMaxObjects) {
            // total() includes the dropped objects, so waitForTotal goes on working when the log
            // is full.
            ++dropped_;
        } else {
            objects_.push_back(ReceivedObject{connection, std::move(object)});
        }
    }
    // Called outside the lock, so a woken thread does not run straight into a held mutex.
    changed_.notify_all();
}

void ReceivedLog::addFault(const std::string& fault) {
    {
        std::lock_guard lock(mutex_);
        // Faults past the limit are lost without being counted.
        if (faults_.size() >= kMaxObjects) {
            return;
        }
        faults_.push_back(fault);
    }
    changed_.notify_all();
}

std::vector<ReceivedObject> ReceivedLog::objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
}

std::vector<ReceivedObject> ReceivedLog::objects(const std::string& tag) const {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedObject> found;
    std::copy_if(objects_.begin(), objects_.end(), std::back_inserter(found),
                 [&](const ReceivedObject& object) { return object.tag() == tag; });
    return found;
}

size_t ReceivedLog::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

size_t ReceivedLog::total() const {
    std::lock_guard lock(mutex_);
    return objects_.size() + dropped_;
}

bool ReceivedLog::waitForTotal(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return objects_.size() + dropped_ >= count; });
}

std::vector<std::string> ReceivedLog::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::optional<ReceivedObject> ReceivedLog::waitFor(const Match& match,
                                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<ReceivedObject> found;
    // The predicate runs with mutex_ held, so a slow match holds up add. It is tested a last time
    // at the timeout; the oldest match is copied out, or found stays empty.
    changed_.wait_for(lock, timeout, [&] {
        const auto it = std::find_if(objects_.begin(), objects_.end(), match);
        if (it != objects_.end()) {
            found = *it;
        }
        return found.has_value();
    });
    return found;
}

std::optional<ReceivedObject> ReceivedLog::waitFor(const std::string& tag,
                                                   std::chrono::milliseconds timeout) const {
    return waitFor([&](const ReceivedObject& object) { return object.tag() == tag; }, timeout);
}

bool ReceivedLog::waitForCount(const std::string& tag, size_t count,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(
                   objects_.begin(), objects_.end(),
                   [&](const ReceivedObject& object) { return object.tag() == tag; })) >= count;
    });
}

std::vector<Control> ReceivedLog::controls(uint16_t code) const {
    std::vector<Control> found;
    // objects takes the lock and returns a copy, so the decoding runs unlocked. Only the tag and
    // the code are compared, not the control's kind.
    for (const ReceivedObject& object : objects("ctrl")) {
        if (auto control = decodeControl(object.bytes); control && control->code == code) {
            found.push_back(std::move(*control));
        }
    }
    return found;
}

bool ReceivedLog::waitForControls(uint16_t code, size_t count,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(
                   std::count_if(objects_.begin(), objects_.end(), [&](const ReceivedObject& o) {
                       // Decodes the recorded objects again on each wake, without the tag test
                       // that controls makes first.
                       const auto control = decodeControl(o.bytes);
                       return control && control->code == code;
                   })) >= count;
    });
}

std::vector<SampleAck> ReceivedLog::acks() const {
    std::vector<SampleAck> found;
    for (const ReceivedObject& object : objects("sack")) {
        if (const auto ack = decodeSampleAck(object.bytes)) {
            found.push_back(*ack);
        }
    }
    return found;
}

bool ReceivedLog::waitForAck(uint32_t cookie, uint32_t number,
                             std::chrono::milliseconds timeout) const {
    return waitFor(
               [&](const ReceivedObject& object) {
                   const auto ack = decodeSampleAck(object.bytes);
                   // An ack for a later sample counts as well: waiting for 5 is met by an ack for
                   // 7 with the same cookie.
                   return ack && ack->cookie == cookie && ack->sampleNumber >= number;
               },
               timeout)
        .has_value();
}

std::vector<std::string> ReceivedLog::tokens() const {
    std::vector<std::string> found;
    for (const Control& start : controls(kStartStream)) {
        const auto token = start.parameters.find("authToken");
        // A start without a token adds an empty string, so the list keeps one entry per start, in
        // order of arrival.
        found.push_back(token == start.parameters.end() ? std::string() : token->second);
    }
    return found;
}

std::optional<std::string> ReceivedLog::waitForFault(const std::string& text,
                                                     std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        // The loop does not stop at a match, so with several matching faults the latest one is
        // returned.
        for (const std::string& fault : faults_) {
            if (fault.find(text) != std::string::npos) {
                found = fault;
            }
        }
        return found.has_value();
    });
    return found;
}

}  // namespace quorvel::testing::device
